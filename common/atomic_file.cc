#include "common/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fd.h"
#include "common/io.h"

namespace {

// Syncs the folder that holds `path`, so that the new name survives a
// power loss. 0 or -1.
int SyncFolder(const char* path) {
  char folder[PATH_MAX];
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(folder, sizeof folder, ".");
  } else if (slash == path) {
    snprintf(folder, sizeof folder, "/");
  } else {
    snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
  }
  UniqueFd dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.ok() && fsync(dir.get()) == 0 ? 0 : -1;
}

}  // namespace

int write_file_atomic(const char* path, std::string_view data, mode_t mode, AtomicMode how) {
  char temp[PATH_MAX];
  if (snprintf(temp, sizeof temp, "%s.tmp.%ld", path, static_cast<long>(getpid())) >=
      static_cast<int>(sizeof temp)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // A file of this name is left only by a process of our pid that died
  // mid-write; nobody else writes it.
  if (unlink(temp) != 0 && errno != ENOENT) return -1;
  UniqueFd fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return -1;
  int rc = write_all(fd.get(), data.data(), data.size());
  if (rc == 0) rc = fsync(fd.get());
  if (rc == 0) rc = fchmod(fd.get(), mode);
  if (rc == 0) rc = close(fd.release());
  if (rc == 0) rc = how == AtomicMode::kReplace ? rename(temp, path) : link(temp, path);
  int saved = errno;
  // After a link the temporary name is one too many; after a rename it is gone.
  if (rc != 0 || how == AtomicMode::kKeepExisting) (void)unlink(temp);
  if (rc != 0) {
    errno = saved;
    return -1;
  }
  // The file is in place; a folder that cannot be synced only risks the
  // new name after a power loss, which no caller could mend.
  (void)SyncFolder(path);
  return 0;
}

int make_folders(const char* path, mode_t mode) {
  char part[PATH_MAX];
  if (snprintf(part, sizeof part, "%s", path) >= static_cast<int>(sizeof part)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  size_t len = strlen(part);
  while (len > 1 && part[len - 1] == '/') part[--len] = '\0';
  // Each prefix that ends before a slash, then the whole path.
  for (size_t i = 1; i <= len; ++i) {
    if (i < len && part[i] != '/') continue;
    char saved = part[i];
    part[i] = '\0';
    struct stat st;
    if (stat(part, &st) != 0) {
      if (errno != ENOENT || (mkdir(part, mode) != 0 && errno != EEXIST)) return -1;
    } else if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    part[i] = saved;
  }
  return 0;
}
