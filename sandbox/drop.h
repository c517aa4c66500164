// Taking away everything an unprivileged process does not need: the
// identity, the file system, new privileges, core dumps. The session side
// runs so before it reads a byte of a manager's connection.
#pragma once

#include <sys/types.h>

#include <span>

/// Who the unprivileged side becomes.
struct SandboxIdentity {
  /// True when the process runs as root: it takes on `uid` and `gid` and
  /// `root_dir` becomes its root directory. False: it keeps its user (there
  /// is no privilege to give up) and its file system.
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
  /// An empty folder that only root may write.
  const char* root_dir = nullptr;
};

/// Makes sure `dir` is a directory (not a link) owned by root that no one
/// else may write, creating it and the folders above it with mode 0755
/// where they are missing. Returns 0, or -1 with the reason in `err`.
[[nodiscard]] int PrepareEmptyDir(const char* dir, std::span<char> err);

/// With `id.change`: clears the supplementary groups, sets the real,
/// effective and saved group and user ids, changes the root directory to
/// `id.root_dir` and the working directory to it; then, in every case,
/// forbids new privileges, makes the process not dumpable and its core
/// files empty. Every step is checked (a process that could go back to root
/// is an error). Returns 0, or -1 with the failed step in `err`.
[[nodiscard]] int DropPrivileges(const SandboxIdentity& id, std::span<char> err);
