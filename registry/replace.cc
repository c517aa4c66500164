#include "registry/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/paths.h"
#include "log/log.h"

UniqueFd lock_registry() {
  UniqueFd dir(open(kDataDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    LogPrint(log_file, LV_ERROR, "Could not open manager file.(%s) errno=%d\n", kDataDir, errno);
    return dir;
  }
  int r;
  while ((r = flock(dir.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    LogPrint(log_file, LV_ERROR, "Could not lock manager file.(%s) errno=%d\n", kDataDir, errno);
    dir.reset();
  }
  return dir;
}

UniqueFd create_new_registry() {
  // Under the lock a file of this name can only be left by an update that
  // was killed; O_EXCL then guarantees ours is new and created 0600.
  if (unlink(kRegistryNewPath) != 0 && errno != ENOENT) {
    LogPrint(log_file, LV_ERROR, "Could not open manager file.(%s) errno=%d\n", kRegistryNewPath,
             errno);
    return UniqueFd();
  }
  UniqueFd fd(open(kRegistryNewPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    LogPrint(log_file, LV_ERROR, "Could not open manager file.(%s) errno=%d\n", kRegistryNewPath,
             errno);
  }
  return fd;
}

void discard_new_registry(UniqueFd new_file) {
  new_file.reset();
  (void)unlink(kRegistryNewPath);
}

int commit_new_registry(int dir, UniqueFd new_file, bool keep_backup) {
  if (fsync(new_file.get()) != 0 || close(new_file.release()) != 0) {
    LogPrint(log_file, LV_ERROR, "Could not write manager file.(%s) errno=%d\n", kRegistryNewPath,
             errno);
    discard_new_registry(std::move(new_file));
    return -1;
  }
  if (keep_backup) {
    // A second name for the registry as it stands: the registry itself is
    // never absent, and the backup is exactly what the rename replaces.
    if ((unlink(kRegistryBackupPath) != 0 && errno != ENOENT) ||
        link(kRegistryPath, kRegistryBackupPath) != 0) {
      LogPrint(log_file, LV_ERROR, "Could not create manager backup file.(%s) errno=%d\n",
               kRegistryBackupPath, errno);
      discard_new_registry(UniqueFd());
      return -1;
    }
  }
  if (rename(kRegistryNewPath, kRegistryPath) != 0) {
    LogPrint(log_file, LV_ERROR, "Could not rename manager file.(%s) errno=%d\n", kRegistryNewPath,
             errno);
    discard_new_registry(UniqueFd());
    return -1;
  }
  // The rename is done; a failed directory sync only risks it after a
  // power loss, so it is reported but the update stands.
  if (fsync(dir) != 0) {
    LogPrint(log_file, LV_ERROR, "Could not sync manager directory.(%s) errno=%d\n", kDataDir,
             errno);
  }
  return 0;
}
