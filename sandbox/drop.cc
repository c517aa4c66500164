#include "sandbox/drop.h"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/atomic_file.h"

namespace {

int Fail(std::span<char> err, const char* step, const char* what) {
  snprintf(err.data(), err.size(), "%s %s: %s", step, what, strerror(errno));
  return -1;
}

}  // namespace

int PrepareEmptyDir(const char* dir, std::span<char> err) {
  // The folders above it as well, as an installation without its package's
  // folders would lack them.
  // (A file in its place is said below.)
  if (make_folders(dir, 0755) != 0 && errno != ENOTDIR) return Fail(err, "cannot make", dir);
  struct stat st;
  if (lstat(dir, &st) != 0) return Fail(err, "cannot look at", dir);
  if (!S_ISDIR(st.st_mode)) {
    snprintf(err.data(), err.size(), "%s is not a directory", dir);
    return -1;
  }
  // A folder that another user could write would let that user put files
  // (a fake library, a device) where the sessions see them.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    snprintf(err.data(), err.size(),
             "%s must be owned by root and writable by root only (owner %u, mode %04o)", dir,
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  return 0;
}

int DropPrivileges(const SandboxIdentity& id, std::span<char> err) {
  if (id.change) {
    // The root directory first, while chroot is still allowed; the ids then
    // go all at once, saved ones included, so nothing can switch back.
    if (chroot(id.root_dir) != 0)
      return Fail(err, "cannot change the root directory to", id.root_dir);
    if (chdir("/") != 0) return Fail(err, "cannot enter", id.root_dir);
    if (setgroups(0, nullptr) != 0) return Fail(err, "cannot clear", "the supplementary groups");
    if (setresgid(id.gid, id.gid, id.gid) != 0) return Fail(err, "cannot set", "the group ids");
    if (setresuid(id.uid, id.uid, id.uid) != 0) return Fail(err, "cannot set", "the user ids");
    if (id.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
      errno = EPERM;
      return Fail(err, "could go back", "to root");
    }
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return Fail(err, "cannot forbid", "new privileges");
  // Not dumpable: no other process of the same user may trace it or read
  // its memory through /proc, and it writes no core file.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(err, "cannot make", "it undumpable");
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return Fail(err, "cannot forbid", "core files");
  return 0;
}
