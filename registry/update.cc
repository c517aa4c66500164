#include "registry/update.h"

#include <cerrno>
#include <cstring>

#include "cipher/codec.h"
#include "common/fd.h"
#include "common/paths.h"
#include "log/log.h"
#include "registry/file.h"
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

// What one pass over the registry does with the records it examines.
enum class Rewrite {
  kAppend,     // carry every line over, then add the new record
  kChange,     // put the new record in place of each of the manager's records
  kRemove,     // drop the manager's records whose password matches
  kRemoveAll,  // drop every record of the manager
};

// Writes the examined record `line` (plain text `plain`) to `out` under
// this process's key when its text survives that, as it was otherwise.
void write_rekeyed(LineWriter* out, const Line* line, const char* plain) {
  // A text of even length ending in a space would lose that space on the
  // next reading (the pad's rule): such a line is left as it was.
  std::size_t n = strlen(plain);
  bool keeps_text = n % 2 != 0 || n == 0 || plain[n - 1] != ' ';
  char other[kRecordSize];
  int other_len = keeps_text ? make_plain_record(plain, other) : -1;
  if (other_len > 0) {
    write_bytes(out, other, static_cast<std::size_t>(other_len));
  } else {
    write_bytes(out, line->text, line->size);
  }
}

// rewrite_registry's result for an append when the manager has a record.
constexpr int kHasRecord = -2;

// The one update of the registry: takes the lock, reads the registry doing
// `op` on its first five lines, carries every other line over and commits
// the new file, keeping a backup for a removal. A pass that touches no
// record changes no file. Returns the number of records added, changed or
// removed (0: no file changed), kHasRecord when an append finds the
// manager's record (nothing written), or -1 on a failure (logged).
int rewrite_registry(Rewrite op, const char* manager, const char* password, const char* record,
                     int record_len) {
  const bool removal = op == Rewrite::kRemove || op == Rewrite::kRemoveAll;
  int result = -1;
  int count = 0;
  int lines = 0;
  bool ends_in_lf = true;
  UniqueFd dir;
  UniqueFd old;
  UniqueFd fresh;
  LineReader in;
  LineWriter out;
  Line line;
  char key[kSessionKeySize];
  char plain[kRecordPlainSize];
  char masked[kMaskedSize];

  dir = lock_registry();
  if (!dir.ok()) goto out;
  old = open_registry();
  if (!old.ok() && !(op == Rewrite::kAppend && errno == ENOENT)) {
    if (removal) {
      // Without a registry there is nothing to back up.
      LogPrint(log_file, LV_ERROR, "Could not create manager backup file.(%s) errno=%d\n",
               kRegistryBackupPath, errno);
    } else {
      LogOpenFailure(kRegistryPath);
    }
    goto out;
  }
  fresh = create_new_registry();
  if (!fresh.ok()) goto out;
  if (op == Rewrite::kChange) LogPrint(log_file, LV_TRACE, "passwd change command\n");

  init_reader(&in, old.get());
  init_writer(&out, fresh.get());
  if (op == Rewrite::kAppend) {
    while (old.ok() && read_line(&in, &line, &out) == 1) {
      ++lines;
      ends_in_lf = line.has_lf;
      if (line.overlong) continue;  // already carried over whole
      write_bytes(&out, line.text, line.size);
      // Under the lock, so that sessions racing from one address add one
      // record between them, not one each.
      if (lines <= kMaxRecords && decipher_record(&line, key, plain) == 0 &&
          record_password(plain, manager) != nullptr) {
        LogPrint(log_file, LV_INFO, "manager(%s) has a record: nothing written\n", manager);
        result = kHasRecord;
        goto out;
      }
    }
    if (lines >= kMaxRecords) {
      LogPrint(log_file, LV_ERROR, "Manager file is full.(%s) lines=%d\n", kRegistryPath, lines);
      goto out;
    }
    // A last line without its LF would otherwise run into the new record.
    if (!ends_in_lf) write_bytes(&out, "\n", 1);
    write_bytes(&out, record, static_cast<std::size_t>(record_len));
    count = 1;
  }
  for (; op != Rewrite::kAppend && lines < kMaxRecords && read_line(&in, &line, &out) == 1;
       ++lines) {
    if (line.overlong) continue;  // already carried over whole
    std::size_t len = line_content(&line);
    if (removal && len < kKeyChars) {
      write_bytes(&out, line.text, line.size);
      continue;
    }
    if (removal) LogPrint(log_file, LV_DEBUG, "[DEBUG] manager:%s", kMask);
    if (decipher_record(&line, key, plain) != 0) {
      // A removal rewrites each examined line with a plain LF, as the
      // record format has it.
      write_bytes(&out, line.text, removal ? len : line.size);
      if (removal) write_bytes(&out, "\n", 1);
      continue;
    }
    mask_plain(plain, masked);
    const char* stored = record_password(plain, manager);
    if (op == Rewrite::kChange) {
      LogPrint(log_file, LV_DEBUG, "[DEBUG] decrypt:%s\n", masked);
      if (stored != nullptr) {
        LogPrint(log_file, LV_DEBUG, "[DEBUG] new %s:%s", manager, kMask);
        // Every record this process writes carries the same key (it is
        // seeded with the process id), so the one record serves for each.
        write_bytes(&out, record, static_cast<std::size_t>(record_len));
        ++count;
      } else {
        // Another manager's record keeps its plain text under this change's
        // key, so that after a change every record carries the same key.
        LogPrint(log_file, LV_DEBUG, "[DEBUG] old %s", masked);
        write_rekeyed(&out, &line, plain);
      }
      continue;
    }
    LogPrint(log_file, LV_DEBUG, "[DEBUG] key:%s,code:%s", key, kMask);
    LogPrint(log_file, LV_DEBUG, "[DEBUG] decrypt:%s", masked);
    if (stored != nullptr && (op == Rewrite::kRemoveAll || password_equal(stored, password))) {
      ++count;
      continue;
    }
    if (stored != nullptr) LogPrint(log_file, LV_INFO, "password not match\n");
    write_bytes(&out, line.text, len);
    write_bytes(&out, "\n", 1);
  }
  // Lines past the fifth are not examined but must not be lost.
  if (op != Rewrite::kAppend) (void)copy_rest(&in, &out);
  if (FinishWriting(&in, &out) != 0) goto out;
  if (count == 0) {
    if (op == Rewrite::kChange) {
      LogPrint(log_file, LV_INFO, "No record of manager %s to change.\n", manager);
    }
    result = 0;
    goto out;
  }
  // The backup will be this very file under a second name: private first.
  if (removal) keep_private(old.get());
  if (commit_new_registry(dir.get(), std::move(fresh), removal) != 0) goto out;
  result = count;

out:
  if (fresh.ok()) discard_new_registry(std::move(fresh));
  return result;
}

}  // namespace

int add_manager_key(const char* manager, const char* password) {
  char record[kRecordSize];
  int record_len = MakeRecordOrLog(manager, password, record);
  if (record_len < 0) return -1;
  int added = rewrite_registry(Rewrite::kAppend, manager, nullptr, record, record_len);
  if (added == kHasRecord) return kAddHasRecord;
  return added > 0 ? 0 : -1;
}

int chg_manager_key(const char* manager, const char* password) {
  LogPrint(log_file, LV_TRACE, "chg_manager_key: manager=%s,pass=%s\n", manager, kMask);
  char record[kRecordSize];
  int record_len = MakeRecordOrLog(manager, password, record);
  if (record_len < 0) return -1;
  return rewrite_registry(Rewrite::kChange, manager, nullptr, record, record_len) > 0 ? 0 : -1;
}

int del_manager_key(const char* manager, const char* password) {
  LogPrint(log_file, LV_TRACE, "del_manager_key: manager=%s,pass=%s\n", manager, kMask);
  return rewrite_registry(Rewrite::kRemove, manager, password, nullptr, 0) > 0 ? 0 : 1;
}

int remove_manager_records(const char* manager) {
  return rewrite_registry(Rewrite::kRemoveAll, manager, nullptr, nullptr, 0);
}
