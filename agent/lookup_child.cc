#include "agent/lookup_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace {

// Reads exactly `size` bytes; 0, or -1 on a short read.
int ReadWhole(int fd, char* p, std::size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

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
    std::size_t left = size;
    while (left > 0) {
      ssize_t n = write(out.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(1);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  out.reset();
  int ok = ReadWhole(in.get(), static_cast<char*>(result), size);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ok != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) lookup(result, arg);
}
