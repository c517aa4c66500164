// Files whose owner decides who manages the host (the allow-list file,
// the TLS folder's keys and pins) are used only when nobody but their
// owner can have changed them, as sshd's StrictModes does.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <span>

/// Exit status of a start refused for a file's owner or modes; the same as
/// for TLS files that cannot be used.
inline constexpr int kExitModes = 13;

/// What a checked path holds, and so what its modes may be.
enum class StrictKind {
  kFolder,  ///< a folder of such files: nobody else may write it
  kFile,    ///< a file others may read, never write
  kSecret,  ///< a private key: nobody else may read or write it
};

/// Whether `st` (of `path`, for the message) passes for `kind`: owned by
/// root or by `self` (the agent's own user), not writable by group or
/// others, and for a secret neither readable by them. Returns 0, or -1
/// with `why` saying what is wrong, the path first.
int CheckStrictModes(const char* path, const struct stat& st, StrictKind kind, uid_t self,
                     std::span<char> why);

/// stat()s `path` (not following a final link) and checks it as above.
/// A missing path passes when `may_miss`. Returns 0, or -1 with `why`.
int CheckPathModes(const char* path, StrictKind kind, uid_t self, bool may_miss,
                   std::span<char> why);

/// -T's folder: the folder and every file in it that the agent reads
/// (its certificate, key, managers.crt, managers.pins), each that exists.
/// Returns 0, or -1 with `why` naming the first path at fault.
int CheckTlsFolderModes(const char* dir, uid_t self, std::span<char> why);
