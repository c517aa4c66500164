#include "session/script.h"

#include <fcntl.h>
#include <paths.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "common/fd.h"
#include "common/globals.h"
#include "log/log.h"

extern char** environ;

namespace {

// Every word of the command line takes at least two of its characters (a
// blank and a letter); add the path, the manager name, the null entry and a
// slot in front for the interpreter of a script without "#!".
constexpr std::size_t kMaxScriptArgs = kCommandLineSize / 2 + 4;

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Writes "path arg1 arg2 ..." into `line`; an empty element still adds its
// blank. Returns 0, or -1 when the line would not fit.
int BuildCommandLine(const char* path, const char* const* argv, std::span<char> line) {
  int n = snprintf(line.data(), line.size(), "%s", path);
  if (n < 0 || static_cast<std::size_t>(n) >= line.size()) return -1;
  std::size_t len = static_cast<std::size_t>(n);
  for (int i = 1; argv[0] != nullptr && argv[i] != nullptr; ++i) {
    n = snprintf(line.data() + len, line.size() - len, " %s", argv[i]);
    if (n < 0 || static_cast<std::size_t>(n) >= line.size() - len) return -1;
    len += static_cast<std::size_t>(n);
  }
  return 0;
}

// Fills args (null-terminated) with path, the manager name as one word and
// the words of every later element, copied into `store`. The command line
// of the same vector has fitted, so `store` and `args` are large enough;
// the checks only guard against a caller that breaks that.
int BuildArgs(const char* path, const char* const* argv, std::span<char> store,
              std::span<const char*> args) {
  std::size_t argc = 0, used = 0;
  args[argc++] = path;
  if (argv[0] != nullptr && argv[1] != nullptr) {
    args[argc++] = argv[1];
    for (int i = 2; argv[i] != nullptr; ++i) {
      std::string_view text(argv[i]);
      std::size_t pos = 0;
      for (;;) {
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        if (pos == text.size()) break;
        std::size_t end = pos;
        while (end < text.size() && !IsBlank(text[end])) ++end;
        std::size_t len = end - pos;
        if (used + len + 1 > store.size() || argc + 1 >= args.size()) return -1;
        memcpy(store.data() + used, text.data() + pos, len);
        store[used + len] = '\0';
        args[argc++] = store.data() + used;
        used += len + 1;
        pos = end;
      }
    }
  }
  args[argc] = nullptr;
  return 0;
}

// The spawn settings, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }

  // The script's output goes into the pipe; it keeps 0, 1 and 2 only, and
  // none of the agent's handlers, ignored or blocked signals. Returns 0 or
  // an error number.
  int Init(int out_fd) {
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) return rc;
    actions_ok = true;
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) return rc;
    attr_ok = true;
    if ((rc = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO)) != 0) return rc;
    // Close-on-exec already covers our descriptors; this also catches any
    // a library left inheritable.
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)) != 0)
      return rc;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if ((rc = posix_spawnattr_setsigdefault(&attr, &all)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigmask(&attr, &none)) != 0) return rc;
    return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
};

// Starts the script; `args` has a free slot in front of the script's own
// vector. A script without "#!" is handed to the system shell as a file to
// interpret, as execvp does: the shell reads the script, never the
// arguments. Called with SIGCHLD blocked; `wait_mask` is the mask to wait with.
// Returns 0 or an error number.
int StartScript(pid_t* pid, int out_fd, std::span<const char*> args, const sigset_t& wait_mask) {
  SpawnSetup setup;
  int rc = setup.Init(out_fd);
  if (rc != 0) return rc;
  char* const* argv = const_cast<char* const*>(args.data() + 1);
  rc = posix_spawn(pid, args[1], &setup.actions, &setup.attr, argv, environ);
  if (rc != ENOEXEC) return rc;
  // The failed start's child is reaped already; let its SIGCHLD through
  // now so that it cannot pass for the script's end.
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, &wait_mask, &blocked);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  child_exited = 0;
  args[0] = "sh";
  return posix_spawn(pid, _PATH_BSHELL, &setup.actions, &setup.attr,
                     const_cast<char* const*>(args.data()), environ);
}

// Reads the script's output a line at a time, as fgets with a buffer of
// kOutputLineSize would: up to and including a line feed, at most
// kOutputLineSize - 1 bytes.
struct OutputReader {
  int fd = -1;
  char buf[kOutputLineSize];
  std::size_t start = 0, end = 0;
  bool eof = false;
  bool interrupted = false;             // a signal ended the wait for output
  long budget = -1;                     // bytes left to read once draining; -1 while unbounded
  const sigset_t* wait_mask = nullptr;  // the mask to wait with: SIGCHLD let through
};

// Returns the next line, or an empty view at the end of the output or when
// a signal ended the wait (then `interrupted` is set). The view is valid
// until the next call.
std::string_view NextLine(OutputReader& r) {
  r.interrupted = false;
  for (;;) {
    const char* p = r.buf + r.start;
    std::size_t avail = r.end - r.start;
    std::size_t most = std::min(avail, kOutputLineSize - 1);
    const void* lf = memchr(p, '\n', most);
    std::size_t n = 0;
    if (lf != nullptr) {
      n = static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1;
    } else if (avail >= kOutputLineSize - 1 || (r.eof && avail > 0)) {
      n = most;
    }
    if (n > 0) {
      r.start += n;
      return std::string_view(p, n);
    }
    if (r.eof) return {};
    memmove(r.buf, p, avail);
    r.start = 0;
    r.end = avail;
    std::size_t want = sizeof r.buf - r.end;
    if (r.budget >= 0) want = std::min(want, static_cast<std::size_t>(r.budget));
    if (want == 0) {
      r.eof = true;
      continue;
    }
    if (r.budget < 0) {
      // Wait with SIGCHLD let through: the script's end interrupts the
      // wait even while a descendant keeps the pipe open.
      pollfd ready = {r.fd, POLLIN, 0};
      if (ppoll(&ready, 1, nullptr, r.wait_mask) < 0) {
        if (errno != EINTR) {
          r.eof = true;
          continue;
        }
        r.interrupted = true;
        return {};
      }
    }
    ssize_t got = read(r.fd, r.buf + r.end, want);
    if (got < 0 && errno == EINTR) continue;
    // End of file, an empty pipe while draining, or a read error: no more.
    if (got <= 0) {
      r.eof = true;
      continue;
    }
    r.end += static_cast<std::size_t>(got);
    if (r.budget >= 0) r.budget -= got;
  }
}

// Once the script has ended, take only what it left in the pipe: a
// descendant still holding the pipe must not keep the loop going.
void StartDraining(OutputReader& r) {
  int queued = 0;
  if (ioctl(r.fd, FIONREAD, &queued) != 0) queued = 0;
  r.budget = queued;
  // The budget alone keeps the reads from blocking; non-blocking reads
  // are a second guard, so a failure to set them changes nothing.
  int flags = fcntl(r.fd, F_GETFL);
  if (flags >= 0) (void)fcntl(r.fd, F_SETFL, flags | O_NONBLOCK);
}

// Passes every output line on to standard output, re-arming the time-out
// after each. Called with SIGCHLD blocked; `wait_mask` is the mask to wait with.
void CopyOutput(int fd, const sigset_t& wait_mask) {
  OutputReader r;
  r.fd = fd;
  r.wait_mask = &wait_mask;
  for (;;) {
    if (child_exited && r.budget < 0) StartDraining(r);
    std::string_view line = NextLine(r);
    if (r.interrupted) continue;
    if (line.empty()) return;
    if (line.back() == '\n') line.remove_suffix(1);
    // Standard output leads nowhere in daemon mode; a failed write there
    // is not the script's failure.
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    alarm(static_cast<unsigned>(command_timeout));
  }
}

}  // namespace

int RunScript(const char* path, const char* const* argv) {
  LogPrint(log_file, LV_INFO, "script: %s\n", path);
  // A missing or unrunnable script is the installation's fault, not the
  // manager's: the administrator must see it with the default mask.
  if (access(path, R_OK | X_OK) != 0) {
    LogPrint(log_file, LV_ERROR, "script %s cannot run: %s\n", path, strerror(errno));
    return -1;
  }
  child_exited = 0;

  char line[kCommandLineSize];
  if (BuildCommandLine(path, argv, line) != 0) {
    LogPrint(log_file, LV_DEBUG, "[DEBUG] exec: %s error(%s)\n", path, strerror(E2BIG));
    return -1;
  }
  char words[kCommandLineSize];
  const char* args[kMaxScriptArgs];
  if (BuildArgs(path, argv, words, std::span<const char*>(args).subspan(1)) != 0) {
    LogPrint(log_file, LV_DEBUG, "[DEBUG] exec: %s error(%s)\n", path, strerror(E2BIG));
    return -1;
  }
  LogPrint(log_file, LV_TRACE, "execute: %s\n", line);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    LogPrint(log_file, LV_INFO, "popen error %s\n", strerror(errno));
    return -1;
  }
  UniqueFd out(fds[0]), script_end(fds[1]);

  // SIGCHLD stays blocked from the start to the pick-up of the status and
  // is let through only while we wait for output (ppoll). So WaitChild
  // runs only where the loop looks at child_exited right after, and never
  // between our waitpid and the read of child_status: exactly one of the
  // two collects the script's status. SIGALRM is never blocked.
  sigset_t chld, saved, wait_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &saved);
  wait_mask = saved;
  sigdelset(&wait_mask, SIGCHLD);
  pid_t pid = -1;
  int rc = StartScript(&pid, script_end.get(), args, wait_mask);
  script_end.reset();  // the script holds the only writer: its end is our EOF
  if (rc != 0) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    LogPrint(log_file, LV_ERROR, "script %s failed to start: %s\n", path, strerror(rc));
    return -1;
  }

  alarm(static_cast<unsigned>(command_timeout));
  CopyOutput(out.get(), wait_mask);
  alarm(0);
  out.reset();

  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  int code = got == pid ? status : -1;
  int word = got == pid ? status : static_cast<int>(child_status);
  sigprocmask(SIG_SETMASK, &saved, nullptr);

  LogPrint(log_file, LV_DEBUG, "command exit code = %d\n", code);
  if (WIFEXITED(word)) {
    LogPrint(log_file, LV_DEBUG, "command exit status = %d\n", WEXITSTATUS(word));
    return WEXITSTATUS(word);
  }
  if (WIFSIGNALED(word)) {
    LogPrint(log_file, LV_DEBUG, "command killed by signal %d\n", WTERMSIG(word));
  }
  return -1;
}
