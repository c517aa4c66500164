// Files put in place whole or not at all: a temporary file beside the
// target, synced, then linked or renamed into place and the folder synced,
// so that a crash or a concurrent writer never leaves half a file.
#pragma once

#include <sys/types.h>

#include <string_view>

/// How write_file_atomic treats a file already at the path.
enum class AtomicMode {
  kKeepExisting,  ///< never replace it: the write fails with EEXIST
  kReplace,       ///< replace it in one step
};

/// Writes `data` as the file `path` with permissions `mode`. The data goes
/// first into `path`.tmp.PID, created 0600 with O_EXCL and O_NOFOLLOW,
/// written whole and synced; it is given `mode`, linked (kKeepExisting) or
/// renamed (kReplace) into place, and the folder is synced. Returns 0, or
/// -1 with errno set; no temporary file is left behind on any path.
[[nodiscard]] int write_file_atomic(const char* path, std::string_view data, mode_t mode,
                                    AtomicMode how);

/// Makes `path` and any missing folder above it, each new one with
/// `mode`; folders that exist keep theirs. Returns 0, or -1 with errno set
/// (ENOTDIR when a part of the path is not a folder).
[[nodiscard]] int make_folders(const char* path, mode_t mode);
