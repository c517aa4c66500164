#include "agent/lookup_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/io.h"

void RunLookup(void (*lookup)(void* result, const void* arg), const void* arg, void* result,
               std::size_t size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    lookup(result, arg);
    return;
  }
  UniqueFd in(fds[0]), out(fds[1]);
  pid_t pid = fork();
  if (pid < 0) {
    lookup(result, arg);
    return;
  }
  if (pid == 0) {
    in.reset();
    lookup(result, arg);
    const char* p = static_cast<const char*>(result);
    _exit(write_all(out.get(), p, size) == 0 ? 0 : 1);
  }
  out.reset();
  int ok = read_full(in.get(), result, size) == static_cast<ssize_t>(size) ? 0 : -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ok != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) lookup(result, arg);
}
