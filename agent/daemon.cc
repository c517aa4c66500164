#include "agent/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/fd.h"

namespace {

// The daemon's standard output and error are the write end of a pipe to
// the starting process until ReportReady. The last bytes on it are a frame,
// a zero byte and the exit status, so the text before it is the message.
bool reporting = false;

void WriteFrame(int status) {
  fflush(stdout);
  fflush(stderr);
  const char frame[2] = {'\0', static_cast<char>(status)};
  while (write(STDERR_FILENO, frame, sizeof frame) < 0 && errno == EINTR) {
  }
}

// Runs when the daemon ends with exit() or a return from main before it
// served: its status goes to the starting process.
void ReportExit(int status, void*) {
  if (!reporting) return;
  reporting = false;
  WriteFrame(status);
}

// The starting process: copies the daemon's text to standard error, and
// ends with the status in the frame (1 when the daemon vanished without one).
[[noreturn]] void WaitForDaemon(int from_daemon) {
  char buf[4096];
  bool in_frame = false;
  for (;;) {
    ssize_t n = read(from_daemon, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);
    for (ssize_t i = 0; i < n; ++i) {
      if (in_frame) _exit(static_cast<unsigned char>(buf[i]));
      if (buf[i] == '\0') {
        in_frame = true;
      } else if (write(STDERR_FILENO, &buf[i], 1) < 0) {
        // The caller's standard error is gone; the status still matters.
      }
    }
  }
}

}  // namespace

void DaemonMode() {
  fprintf(stderr, "agent: start daemon mode\n");
  fflush(nullptr);  // nothing buffered may be written twice by the children
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fprintf(stderr, "agent: pipe error\n");
    exit(1);
  }
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "agent: fork error\n");
    exit(1);
  }
  if (pid != 0) {
    close(fds[1]);
    WaitForDaemon(fds[0]);
  }
  close(fds[0]);
  setsid();
  signal(SIGHUP, SIG_IGN);
  // The second fork leaves a process that is not a session leader, so it
  // can never acquire a controlling terminal again.
  if (fork() != 0) _exit(0);
  if (chdir("/") != 0) {
    // The root directory is always there; carry on.
  }
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) dup2(null, STDIN_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // Nothing the caller left open may live on in the daemon.
  close_range(STDERR_FILENO + 1, ~0U, 0);
  reporting = true;
  on_exit(ReportExit, nullptr);
}

void ReportReady() {
  if (!reporting) return;
  reporting = false;
  WriteFrame(0);
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.ok()) return;
  dup2(null.get(), STDOUT_FILENO);
  dup2(null.get(), STDERR_FILENO);
}
