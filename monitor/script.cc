#include "monitor/script.h"

#include <fcntl.h>
#include <paths.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "channel/channel.h"
#include "channel/messages.h"
#include "common/fd.h"
#include "common/globals.h"
#include "common/test_hooks.h"
#include "log/escape.h"
#include "log/log.h"

namespace {

// A script runs as root on a manager's word: it gets a standard
// environment of its own, never the one the agent was started with
// (LD_PRELOAD, a PATH with someone's folders first, their HOME).
char kPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
char kHome[] = "HOME=/";
char kLang[] = "LANG=C.UTF-8";
char* const kScriptEnvironment[] = {kPath, kHome, kLang, nullptr};

// Set by the SIGCHLD handler the runner installs for the length of a run.
volatile sig_atomic_t script_ended = 0;

void NoteScriptEnded(int) { script_ended = 1; }

// Milliseconds from now until `deadline` (CLOCK_MONOTONIC), never below 0.
long MillisUntil(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
  return ms > 0 ? ms : 0;
}

// Milliseconds from `start` (CLOCK_MONOTONIC) until now.
int64_t MillisSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000 +
         (now.tv_nsec - start.tv_nsec) / 1000000;
}

timespec SecondsFromNow(int seconds) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds;
  return t;
}

// A wait of at most `ms` milliseconds (-1: no limit), for ppoll.
struct WaitLimit {
  timespec ts;
  const timespec* get(long ms) {
    if (ms < 0) return nullptr;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000;
    return &ts;
  }
};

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

  // The script's output goes into the pipe (its standard error too, into
  // a pipe of its own, when `err_fd` is not -1); it keeps 0, 1 and 2 only,
  // and none of the agent's handlers, ignored or blocked signals. Returns 0
  // or an error number.
  int Init(int out_fd, int err_fd) {
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) return rc;
    actions_ok = true;
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) return rc;
    attr_ok = true;
    if ((rc = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO)) != 0) return rc;
    if (err_fd >= 0 &&
        (rc = posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO)) != 0)
      return rc;
    // Close-on-exec already covers our descriptors; this also catches any
    // a library left inheritable.
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)) != 0)
      return rc;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if ((rc = posix_spawnattr_setsigdefault(&attr, &all)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigmask(&attr, &none)) != 0) return rc;
    // Its own process group, so that one signal reaches every process it
    // started when its time is up.
    if ((rc = posix_spawnattr_setpgroup(&attr, 0)) != 0) return rc;
    return posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
};

// Starts the script; `args` has a free slot in front of the script's own
// vector. A script without "#!" is handed to the system shell as a file to
// interpret, as execvp does: the shell reads the script, never the
// arguments. Called with SIGCHLD blocked; `wait_mask` is the mask to wait with.
// Returns 0 or an error number.
int StartScript(pid_t* pid, int out_fd, int err_fd, std::span<const char*> args,
                const sigset_t& wait_mask) {
  SpawnSetup setup;
  int rc = setup.Init(out_fd, err_fd);
  if (rc != 0) return rc;
  char* const* argv = const_cast<char* const*>(args.data() + 1);
  rc = posix_spawn(pid, args[1], &setup.actions, &setup.attr, argv, kScriptEnvironment);
  if (rc != ENOEXEC) return rc;
  // The failed start's child is reaped already; let its SIGCHLD through
  // now so that it cannot pass for the script's end.
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, &wait_mask, &blocked);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  script_ended = 0;
  args[0] = "sh";
  return posix_spawn(pid, _PATH_BSHELL, &setup.actions, &setup.attr,
                     const_cast<char* const*>(args.data()), kScriptEnvironment);
}

// Reads one of the script's outputs a line at a time, as fgets with a
// buffer of kOutputLineSize would: up to and including a line feed, at
// most kOutputLineSize - 1 bytes; kOutputReadSize bytes a read.
struct OutputReader {
  int fd = -1;
  ScriptStream stream = kScriptStdout;
  FILE* copy = nullptr;  // the agent's own stream the lines go to as well
  char buf[kOutputReadSize];
  std::size_t start = 0, end = 0;
  bool eof = false;
  long budget = -1;  // bytes left to read once draining; -1 while unbounded
};

// The next line the buffer holds, without reading: up to its line feed, or
// kOutputLineSize - 1 bytes of a longer one, or at the end of the output
// what is left. Empty when there is none yet. Valid until the next Fill.
std::string_view TakeLine(OutputReader& r) {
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
  r.start += n;
  return std::string_view(p, n);
}

// Reads once more into the buffer, after what is left of a line; at the
// end of the output (or a read error, or an empty pipe while draining)
// marks the reader's end.
void Fill(OutputReader& r) {
  std::size_t avail = r.end - r.start;
  memmove(r.buf, r.buf + r.start, avail);
  r.start = 0;
  r.end = avail;
  std::size_t want = sizeof r.buf - r.end;
  if (r.budget >= 0) want = std::min(want, static_cast<std::size_t>(r.budget));
  if (want == 0) {
    r.eof = true;
    return;
  }
  ssize_t got;
  do {
    got = read(r.fd, r.buf + r.end, want);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    r.eof = true;
    return;
  }
  r.end += static_cast<std::size_t>(got);
  if (r.budget >= 0) r.budget -= got;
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

// True once the script has ended; its status is left for WaitScript. Other
// children (descendants adopted from an earlier script) do not count.
bool ScriptHasEnded(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The pieces of output read since the last wait, on their way to the
// relay: one message for the lines of a read rather than one each.
struct RelayBatch {
  const char* path;
  ScriptRun* run;
  // The script's time-out (when `limited`), which a wait for the session
  // does not stop, and the mask to wait with.
  bool limited;
  const timespec* deadline;
  const sigset_t* wait_mask;
  // The time-out passed while the relay waited: the script is to end.
  bool timed_out;
  ScriptOutputMsg m;
};

// Sends what the batch holds, without ever blocking: the session may stop
// reading. A session that is gone, or that takes nothing for
// RelayStallSeconds, ends the relay, not the script.
void SendBatch(RelayBatch& b) {
  if (b.m.len == 0 || b.run->relay < 0 || b.timed_out) {
    b.m.len = 0;
    return;
  }
  b.m.h.type = kMsgScriptOutput;
  int stall = RelayStallSeconds();
  timespec until = SecondsFromNow(stall);
  for (;;) {
    if (channel_send(b.run->relay, &b.m, kScriptOutputHead + b.m.len, nullptr, 0, MSG_DONTWAIT) ==
        0)
      break;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      LogPrint(log_file, LV_INFO, "script %s: its output is no longer relayed: %s\n", b.path,
               strerror(errno));
      b.run->relay = -1;
      break;
    }
    long ms = MillisUntil(until);
    if (ms == 0) {
      LogPrint(log_file, LV_ERROR,
               "script %s: the session took none of its output for %d s: the relay ends, the "
               "script goes on\n",
               b.path, stall);
      b.run->relay = -1;
      break;
    }
    if (b.limited) {
      long left = MillisUntil(*b.deadline);
      if (left == 0) {
        b.timed_out = true;
        break;
      }
      ms = std::min(ms, left);
    }
    // The script waits on its pipe meanwhile; its end (SIGCHLD) only
    // shortens this wait.
    pollfd p{b.run->relay, POLLOUT, 0};
    WaitLimit limit;
    (void)ppoll(&p, 1, limit.get(ms), b.wait_mask);
  }
  b.m.len = 0;
}

// Adds `text`, a line of `stream` (or a cut of one that goes on when
// `more`), to the batch in pieces of at most kStreamPieceMax bytes.
void Relay(RelayBatch& b, ScriptStream stream, std::string_view text, bool more) {
  do {
    std::size_t n = std::min(text.size(), kStreamPieceMax);
    if (b.m.len + sizeof(ScriptPiece) + n > sizeof b.m.pieces) SendBatch(b);
    if (b.run->relay < 0) return;
    bool goes_on = more || n < text.size();
    ScriptPiece piece{static_cast<uint8_t>(stream), static_cast<uint8_t>(goes_on ? 1 : 0),
                      static_cast<uint16_t>(n)};
    memcpy(b.m.pieces + b.m.len, &piece, sizeof piece);
    memcpy(b.m.pieces + b.m.len + sizeof piece, text.data(), n);
    b.m.len += static_cast<uint32_t>(sizeof piece + n);
    text.remove_prefix(n);
  } while (!text.empty());
}

// Passes one line on: to the agent's own stream, and to the relay if any.
void PassOn(OutputReader& r, std::string_view line, RelayBatch& b) {
  bool whole = !line.empty() && line.back() == '\n';
  if (whole) line.remove_suffix(1);
  // The agent's streams lead nowhere in daemon mode; a failed write there
  // is not the script's failure.
  fwrite(line.data(), 1, line.size(), r.copy);
  fputc('\n', r.copy);
  // A line cut at the buffer's size goes on, unless the output ended there.
  bool more = !whole && !(r.eof && r.start == r.end);
  if (b.run->relay >= 0) Relay(b, r.stream, line, more);
}

// Sends on what a round of reads passed on, before the next wait.
void FlushRound(RelayBatch& b, std::span<OutputReader> readers) {
  // A failed copy costs that copy only: the next round tries afresh.
  for (OutputReader& r : readers)
    if (fflush(r.copy) != 0) clearerr(r.copy);
  SendBatch(b);
}

// Passes every output line of the script `pid` on as it comes, re-arming
// the time-out after the lines of each read; `readers` are its standard
// output and, when relayed, its standard error. Called with SIGCHLD
// blocked; `wait_mask` is the mask to wait with. Returns 0, or -1 when the
// script stayed silent for command_timeout.
int CopyOutput(const char* path, pid_t pid, std::span<OutputReader> readers, ScriptRun* run,
               const sigset_t& wait_mask) {
  bool limited = command_timeout > 0;
  timespec deadline{};
  if (limited) deadline = SecondsFromNow(command_timeout);
  bool draining = false;
  // Static: a message's room is larger than a worker needs on its stack.
  static RelayBatch batch;
  batch.path = path;
  batch.run = run;
  batch.limited = limited;
  batch.deadline = &deadline;
  batch.wait_mask = &wait_mask;
  batch.timed_out = false;
  batch.m.len = 0;
  for (;;) {
    if (script_ended && !draining) {
      script_ended = 0;
      if (ScriptHasEnded(pid)) {
        draining = true;
        for (OutputReader& r : readers)
          if (!r.eof) StartDraining(r);
      }
    }
    bool passed = false;
    for (OutputReader& r : readers) {
      for (std::string_view line = TakeLine(r); !line.empty(); line = TakeLine(r)) {
        PassOn(r, line, batch);
        passed = true;
      }
    }
    if (passed) {
      FlushRound(batch, readers);
      if (batch.timed_out) return -1;
      // Re-armed once the lines are passed on. A wait for the session to
      // take them counts (SendBatch watches the time-out): a script whose
      // output nobody takes is held as a silent one is.
      if (limited) deadline = SecondsFromNow(command_timeout);
    }
    pollfd ready[2];
    OutputReader* open[2];
    nfds_t count = 0;
    for (OutputReader& r : readers) {
      if (r.eof || count == 2) continue;
      ready[count] = {r.fd, POLLIN, 0};
      open[count++] = &r;
    }
    if (count == 0) return 0;
    if (draining) {
      for (nfds_t i = 0; i < count; ++i) Fill(*open[i]);
      continue;
    }
    // Wait with SIGCHLD let through: the script's end interrupts the wait
    // even while a descendant keeps a pipe open.
    WaitLimit limit;
    int n = ppoll(ready, count, limit.get(limited ? MillisUntil(deadline) : -1), &wait_mask);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      for (nfds_t i = 0; i < count; ++i) open[i]->eof = true;
      continue;
    }
    // Both outputs may have come since the last look; standard output's
    // lines go first.
    for (nfds_t i = 0; i < count; ++i)
      if (ready[i].revents != 0) Fill(*open[i]);
  }
}

// Waits for the script's exit until `deadline` (none when `limited` is
// false). Returns the pid waitpid gave (the script's, or -1 on an error),
// or 0 when the deadline passed first.
pid_t WaitScript(pid_t pid, int* status, bool limited, const timespec& deadline,
                 const sigset_t& wait_mask) {
  for (;;) {
    pid_t got = waitpid(pid, status, WNOHANG);
    if (got != 0) {
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
    long ms = limited ? MillisUntil(deadline) : -1;
    if (ms == 0) return 0;
    WaitLimit limit;
    script_ended = 0;
    ppoll(nullptr, 0, limit.get(ms), &wait_mask);
  }
}

// Ends every process of the script's group: SIGTERM, then SIGKILL to what
// is left after the grace period. Reaps the script itself, and returns once
// the group is gone (or a second after SIGKILL at most).
void EndScriptGroup(pid_t pid, const sigset_t& wait_mask) {
  kill(-pid, SIGTERM);
  bool reaped = false;
  bool killed = false;
  timespec until = SecondsFromNow(kKillGraceSeconds);
  for (;;) {
    // Members whose parent has died are ours too (we are their subreaper):
    // reap every one that has ended, so that none lingers as a zombie.
    int status = 0;
    pid_t got;
    while ((got = waitpid(-pid, &status, WNOHANG)) > 0) {
      if (got == pid) reaped = true;
    }
    if (reaped && kill(-pid, 0) != 0) return;  // nothing left of the group
    long ms = MillisUntil(until);
    if (ms == 0) {
      if (killed) break;
      kill(-pid, SIGKILL);
      killed = true;
      until = SecondsFromNow(1);
      continue;
    }
    // SIGCHLD wakes us for our children; look again every 50 ms for the rest.
    WaitLimit limit;
    ppoll(nullptr, 0, limit.get(ms < 50 ? ms : 50), &wait_mask);
  }
  if (!reaped) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

int RelayStallSeconds() {
  static const int seconds = LimitSeconds("AGENT_TEST_RELAY_SECONDS", kRelayStallSeconds);
  return seconds;
}

int RunScript(const char* path, const char* const* argv, ScriptRun* run) {
  ScriptRun none;
  if (run == nullptr) run = &none;
  run->end = ScriptEnd{ScriptEndHow::kError, -1, 0};
  LogPrint(log_file, LV_INFO, "script: %s\n", path);
  // A missing or unrunnable script is the installation's fault, not the
  // manager's: the administrator must see it with the default mask.
  if (access(path, R_OK | X_OK) != 0) {
    LogPrint(log_file, LV_ERROR, "script %s cannot run: %s\n", path, strerror(errno));
    return -1;
  }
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
  // The words came from the peer: escaped, they cannot break the record;
  // cut, they cannot fill the log.
  char escaped[kLogTextSize];
  LogPrint(log_file, LV_TRACE, "execute: %s\n", escape_cut(escaped, line));

  // Standard error comes through a pipe of its own only when it is
  // relayed; otherwise it is the agent's, as it always was.
  bool relayed = run->relay >= 0;
  int out_fds[2], err_fds[2] = {-1, -1};
  if (pipe2(out_fds, O_CLOEXEC) != 0 || (relayed && pipe2(err_fds, O_CLOEXEC) != 0)) {
    LogPrint(log_file, LV_INFO, "popen error %s\n", strerror(errno));
    return -1;
  }
  UniqueFd out(out_fds[0]), script_out(out_fds[1]), err(err_fds[0]), script_err(err_fds[1]);

  // SIGCHLD stays blocked for the whole run and is let through only while
  // we wait (ppoll), where its handler merely notes that a child ended;
  // our own waitpid collects the status.
  sigset_t chld, saved, wait_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &saved);
  wait_mask = saved;
  sigdelset(&wait_mask, SIGCHLD);
  struct sigaction note, old_action;
  memset(&note, 0, sizeof note);
  note.sa_handler = NoteScriptEnded;
  sigemptyset(&note.sa_mask);
  sigaction(SIGCHLD, &note, &old_action);
  script_ended = 0;

  // What the script leaves running when it ends becomes our child, so that
  // a timed-out group can be reaped to the last process.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t pid = -1;
  timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
  int rc = StartScript(&pid, script_out.get(), script_err.get(), args, wait_mask);
  // The script holds the only writers: their ends are our EOFs.
  script_out.reset();
  script_err.reset();
  if (rc != 0) {
    sigaction(SIGCHLD, &old_action, nullptr);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    LogPrint(log_file, LV_ERROR, "script %s failed to start: %s\n", path, strerror(rc));
    return -1;
  }

  OutputReader readers[2];
  readers[0].fd = out.get();
  readers[0].stream = kScriptStdout;
  readers[0].copy = stdout;
  readers[1].fd = err.get();
  readers[1].stream = kScriptStderr;
  readers[1].copy = stderr;
  bool limited = command_timeout > 0;
  int status = 0;
  pid_t got = 0;
  if (CopyOutput(path, pid, std::span<OutputReader>(readers, relayed ? 2 : 1), run, wait_mask) ==
      0) {
    // Its output is closed; its exit gets the same time-out.
    got = WaitScript(pid, &status, limited, SecondsFromNow(command_timeout), wait_mask);
  }
  out.reset();
  err.reset();
  if (got == 0) EndScriptGroup(pid, wait_mask);
  sigaction(SIGCHLD, &old_action, nullptr);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  run->end.ms = MillisSince(started);
  double seconds = static_cast<double>(run->end.ms) / 1000.0;
  if (got == 0) {
    LogPrint(log_file, LV_ERROR, "script %s timed out after %d s\n", path, command_timeout);
    run->end.how = ScriptEndHow::kTimeout;
    run->end.value = command_timeout;
    return kScriptTimedOut;
  }

  LogPrint(log_file, LV_DEBUG, "command exit code = %d\n", got == pid ? status : -1);
  if (got != pid) return -1;
  if (WIFEXITED(status)) {
    LogPrint(log_file, LV_DEBUG, "command exit status = %d\n", WEXITSTATUS(status));
    LogPrint(log_file, LV_INFO, "script %s exited with status %d after %.1f s\n", path,
             WEXITSTATUS(status), seconds);
    run->end.how = ScriptEndHow::kExit;
    run->end.value = WEXITSTATUS(status);
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    LogPrint(log_file, LV_DEBUG, "command killed by signal %d\n", WTERMSIG(status));
    LogPrint(log_file, LV_INFO, "script %s was killed by signal %d after %.1f s\n", path,
             WTERMSIG(status), seconds);
    run->end.how = ScriptEndHow::kSignal;
    run->end.value = WTERMSIG(status);
  }
  return -1;
}
