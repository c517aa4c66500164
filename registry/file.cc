#include "registry/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.h"

UniqueFd open_registry() {
  UniqueFd fd(open(kRegistryPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return fd;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    fd.reset();
  } else if (!S_ISREG(st.st_mode)) {
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

void keep_private(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
    return;
  // Every connection looks its peer up: the mode is only written when it
  // needs to change.
  if ((st.st_mode & 07777) != 0600) (void)fchmod(fd, 0600);
}
