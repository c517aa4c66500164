#include "agent/lookup_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"

namespace {

constexpr char kGetentPath[] = "/usr/bin/getent";
constexpr int kMaxArgs = 8;

// Reads the pipe line by line; returns 1 when on_line asked to stop.
int ReadLines(int fd, int (*on_line)(const char*, void*), void* context) {
  char buf[kLookupLineMax + 2];
  std::size_t used = 0;
  bool skipping = false;  // inside a line that did not fit
  for (;;) {
    ssize_t n = read(fd, buf + used, sizeof buf - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // a last line without a line end is not whole
    used += static_cast<std::size_t>(n);
    char* start = buf;
    while (char* lf = static_cast<char*>(
               memchr(start, '\n', used - static_cast<std::size_t>(start - buf)))) {
      *lf = '\0';
      if (!skipping && on_line(start, context) == 1) return 1;
      skipping = false;
      start = lf + 1;
    }
    used -= static_cast<std::size_t>(start - buf);
    memmove(buf, start, used);
    if (used == sizeof buf - 1) {
      skipping = true;
      used = 0;
    }
  }
}

}  // namespace

int RunGetent(const char* const args[], int (*on_line)(const char* line, void* context),
              void* context) {
  const char* argv[kMaxArgs + 2] = {"getent"};
  int argc = 1;
  for (; args[argc - 1] != nullptr; ++argc) {
    if (argc > kMaxArgs) {
      errno = E2BIG;
      return -1;
    }
    argv[argc] = args[argc - 1];
  }
  argv[argc] = nullptr;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  UniqueFd in(fds[0]), out(fds[1]);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The caller's blocked signals and handlers are not getent's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(out.get(), STDOUT_FILENO) < 0) _exit(127);
    execv(kGetentPath, const_cast<char* const*>(argv));
    _exit(127);
  }
  out.reset();
  int stopped = ReadLines(in.get(), on_line, context);
  // getent may still be writing: closing our end ends it (SIGPIPE).
  in.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (stopped) return 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 127) return WEXITSTATUS(status);
  errno = ENOENT;
  return -1;
}
