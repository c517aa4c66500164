#include "registry/update.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cipher/codec.h"
#include "common/fd.h"
#include "common/paths.h"
#include "common/strings.h"
#include "log/log.h"
#include "registry/lines.h"
#include "registry/record.h"
#include "registry/replace.h"

namespace {

void LogOpenFailure(const char* path) {
  LogPrint(log_file, LV_ERROR, "Could not open manager file.(%s) errno=%d\n", path, errno);
}

// Forms the record an update writes; -1 (logged) when the plain text is
// too long for a record.
int MakeRecordOrLog(const char* manager, const char* password, char* record) {
  int len = make_record(manager, password, record);
  if (len < 0) {
    LogPrint(log_file, LV_ERROR, "Manager record too long.(%s) limit=%zu\n", manager, kPlainMax);
  }
  return len;
}

// Writes out the new file's contents; -1 (logged) on a failed write or read.
int FinishWriting(LineReader* in, LineWriter* out) {
  if (in->error != 0) {
    LogPrint(log_file, LV_ERROR, "Could not read manager file.(%s) errno=%d\n", kRegistryPath,
             in->error);
    return -1;
  }
  if (flush_lines(out) != 0) {
    LogPrint(log_file, LV_ERROR, "Could not write manager file.(%s) errno=%d\n", kRegistryNewPath,
             errno);
    return -1;
  }
  return 0;
}

}  // namespace

int add_manager_key(const char* manager, const char* password) {
  char record[kRecordSize];
  int record_len = MakeRecordOrLog(manager, password, record);
  if (record_len < 0) return -1;
  UniqueFd dir = lock_registry();
  if (!dir.ok()) return -1;
  UniqueFd old(open(kRegistryPath, O_RDONLY | O_CLOEXEC));
  if (!old.ok() && errno != ENOENT) {
    LogOpenFailure(kRegistryPath);
    return -1;
  }
  UniqueFd fresh = create_new_registry();
  if (!fresh.ok()) return -1;

  LineReader in;
  init_reader(&in, old.get());
  LineWriter out;
  init_writer(&out, fresh.get());
  int lines = 0;
  bool ends_in_lf = true;
  if (old.ok()) {
    Line line;
    while (read_line(&in, &line, &out) == 1) {
      ++lines;
      if (!line.overlong) write_bytes(&out, line.text, line.size);
      ends_in_lf = line.has_lf;
    }
  }
  if (lines >= kMaxRecords) {
    LogPrint(log_file, LV_ERROR, "Manager file is full.(%s) lines=%d\n", kRegistryPath, lines);
    discard_new_registry(std::move(fresh));
    return -1;
  }
  // A last line without its LF would otherwise run into the new record.
  if (!ends_in_lf) write_bytes(&out, "\n", 1);
  write_bytes(&out, record, static_cast<std::size_t>(record_len));
  if (FinishWriting(&in, &out) != 0) {
    discard_new_registry(std::move(fresh));
    return -1;
  }
  return commit_new_registry(dir.get(), std::move(fresh), false);
}

int chg_manager_key(const char* manager, const char* password) {
  LogPrint(log_file, LV_TRACE, "chg_manager_key: manager=%s,pass=%s\n", manager, kMask);
  char record[kRecordSize];
  int record_len = MakeRecordOrLog(manager, password, record);
  if (record_len < 0) return -1;
  UniqueFd dir = lock_registry();
  if (!dir.ok()) return -1;
  UniqueFd old(open(kRegistryPath, O_RDONLY | O_CLOEXEC));
  if (!old.ok()) {
    LogOpenFailure(kRegistryPath);
    return -1;
  }
  UniqueFd fresh = create_new_registry();
  if (!fresh.ok()) return -1;
  LogPrint(log_file, LV_TRACE, "passwd change command\n");

  LineReader in;
  init_reader(&in, old.get());
  LineWriter out;
  init_writer(&out, fresh.get());
  Line line;
  char key[kSessionKeySize];
  char plain[kPlainTextSize];
  char masked[kMaskedSize];
  bool changed = false;
  for (int count = 0; count < kMaxRecords && read_line(&in, &line, &out) == 1; ++count) {
    if (line.overlong) continue;  // already carried over whole
    if (decipher_record(&line, key, plain) != 0) {
      write_bytes(&out, line.text, line.size);
      continue;
    }
    mask_plain(plain, masked);
    LogPrint(log_file, LV_DEBUG, "[DEBUG] decrypt:%s\n", masked);
    if (record_password(plain, manager) != nullptr) {
      LogPrint(log_file, LV_DEBUG, "[DEBUG] new %s:%s", manager, kMask);
      // Every record this process writes carries the same key (it is
      // seeded with the process id), so the one record serves for each.
      write_bytes(&out, record, static_cast<std::size_t>(record_len));
      changed = true;
    } else {
      // Another manager's record keeps its plain text under this change's
      // key, so that after a change every record carries the same key.
      LogPrint(log_file, LV_DEBUG, "[DEBUG] old %s", masked);
      // A text of even length ending in a space would lose that space on
      // the next reading (the pad's rule): such a line is left as it was.
      std::size_t n = strlen(plain);
      bool keeps_text = n % 2 != 0 || n == 0 || plain[n - 1] != ' ';
      char other[kRecordSize];
      int other_len = keeps_text ? make_plain_record(plain, other) : -1;
      if (other_len > 0) {
        write_bytes(&out, other, static_cast<std::size_t>(other_len));
      } else {
        write_bytes(&out, line.text, line.size);
      }
    }
  }
  // Lines past the fifth are not examined but must not be lost.
  (void)copy_rest(&in, &out);
  if (FinishWriting(&in, &out) != 0) {
    discard_new_registry(std::move(fresh));
    return -1;
  }
  if (!changed) {
    LogPrint(log_file, LV_INFO, "No record of manager %s to change.\n", manager);
    discard_new_registry(std::move(fresh));
    return -1;
  }
  return commit_new_registry(dir.get(), std::move(fresh), false);
}

int del_manager_key(const char* manager, const char* password) {
  LogPrint(log_file, LV_TRACE, "del_manager_key: manager=%s,pass=%s\n", manager, kMask);
  UniqueFd dir = lock_registry();
  if (!dir.ok()) return 1;
  UniqueFd old(open(kRegistryPath, O_RDONLY | O_CLOEXEC));
  if (!old.ok()) {
    // Without a registry there is nothing to back up.
    LogPrint(log_file, LV_ERROR, "Could not create manager backup file.(%s) errno=%d\n",
             kRegistryBackupPath, errno);
    return 1;
  }
  // The backup will be this very file under a second name: private first.
  (void)fchmod(old.get(), 0600);
  UniqueFd fresh = create_new_registry();
  if (!fresh.ok()) return 1;

  LineReader in;
  init_reader(&in, old.get());
  LineWriter out;
  init_writer(&out, fresh.get());
  Line line;
  char key[kSessionKeySize];
  char plain[kPlainTextSize];
  char masked[kMaskedSize];
  int result = 1;
  for (int count = 0; count < kMaxRecords && read_line(&in, &line, &out) == 1; ++count) {
    if (line.overlong) continue;  // already carried over whole
    std::size_t len = line_content(&line);
    if (len < kKeyChars) {
      write_bytes(&out, line.text, line.size);
      continue;
    }
    LogPrint(log_file, LV_DEBUG, "[DEBUG] manager:%s", kMask);
    // Each examined line is rewritten with a plain LF, as the record format has it.
    bool deciphered = decipher_record(&line, key, plain) == 0;
    if (deciphered) {
      LogPrint(log_file, LV_DEBUG, "[DEBUG] key:%s,code:%s", key, kMask);
      mask_plain(plain, masked);
      LogPrint(log_file, LV_DEBUG, "[DEBUG] decrypt:%s", masked);
      const char* stored = record_password(plain, manager);
      if (stored != nullptr && str_equal(stored, password)) {
        result = 0;
        continue;
      }
      if (stored != nullptr) LogPrint(log_file, LV_INFO, "password not match\n");
    }
    write_bytes(&out, line.text, len);
    write_bytes(&out, "\n", 1);
  }
  (void)copy_rest(&in, &out);
  if (FinishWriting(&in, &out) != 0) {
    discard_new_registry(std::move(fresh));
    return 1;
  }
  if (commit_new_registry(dir.get(), std::move(fresh), true) != 0) return 1;
  return result;
}
