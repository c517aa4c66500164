/*
 * Refuses files that someone other than their owner could have changed. CheckTlsFolderModes checks
 * the folder, then each known file in it, through CheckPathModes. CheckPathModes lstats the path
 * and hands the result to CheckStrictModes. The first failure stops the check, and its message is
 * left in `why`.
 */
#include "agent/strict_modes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/tls_server.h"

int CheckStrictModes(const char* path, const struct stat& st, StrictKind kind, uid_t self,
                     std::span<char> why) {
  const char* wrong = nullptr;
  // The checks run in order and only the first one that fails is reported, so a file owned by
  // another user is never also described by its modes.
  if (st.st_uid != 0 && st.st_uid != self) {
    wrong = "owned by another user than root";
  } else if (kind == StrictKind::kFolder && !S_ISDIR(st.st_mode)) {
    wrong = "not a folder";
  } else if (kind != StrictKind::kFolder && !S_ISREG(st.st_mode)) {
    wrong = "not a regular file";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    wrong = "writable by others than its owner";
  } else if (kind == StrictKind::kSecret && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    wrong = "a key readable by others than its owner";
  }
  if (wrong == nullptr) return 0;
  snprintf(why.data(), why.size(), "%s: %s (uid %u, mode %04o)", path, wrong,
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
  return -1;
}

int CheckPathModes(const char* path, StrictKind kind, uid_t self, bool may_miss,
                   std::span<char> why) {
  struct stat st;
  // lstat does not follow a symlink, so a link fails the folder or regular-file check.
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT && may_miss) return 0;
    snprintf(why.data(), why.size(), "%s: %s", path, strerror(errno));
    return -1;
  }
  return CheckStrictModes(path, st, kind, self, why);
}

int CheckTlsFolderModes(const char* dir, uid_t self, std::span<char> why) {
  // What is missing is the TLS loader's to report, with what it needs.
  if (CheckPathModes(dir, StrictKind::kFolder, self, true, why) != 0) return -1;
  struct Item {
    const char* name;
    StrictKind kind;
  };
  const Item items[] = {{kAgentCertFile, StrictKind::kFile},
                        {kAgentKeyFile, StrictKind::kSecret},
                        {kManagersCaFile, StrictKind::kFile},
                        {kManagersPinsFile, StrictKind::kFile}};
  for (const Item& item : items) {
    char path[4200];
    snprintf(path, sizeof path, "%s/%s", dir, item.name);
    // Missing files pass here, and the first failing file ends the loop.
    if (CheckPathModes(path, item.kind, self, true, why) != 0) return -1;
  }
  return 0;
}
