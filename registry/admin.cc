#include "registry/admin.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "cipher/codec.h"
#include "common/fd.h"
#include "common/paths.h"
#include "log/log.h"
#include "registry/file.h"
#include "registry/lines.h"
#include "registry/record.h"
#include "registry/replace.h"

namespace {

void LogReadFailure(int error) {
  LogPrint(log_file, LV_ERROR, "Could not read manager file.(%s) errno=%d\n", kRegistryPath, error);
}

// Writes out the new file and makes it the registry; -1 (logged) on failure,
// with the new file removed.
int Finish(int dir, LineReader* in, LineWriter* out, UniqueFd fresh) {
  if (in->error != 0) {
    LogReadFailure(in->error);
    discard_new_registry(std::move(fresh));
    return -1;
  }
  if (flush_lines(out) != 0) {
    LogPrint(log_file, LV_ERROR, "Could not write manager file.(%s) errno=%d\n", kRegistryNewPath,
             errno);
    discard_new_registry(std::move(fresh));
    return -1;
  }
  return commit_new_registry(dir, std::move(fresh), false);
}

}  // namespace

int list_managers(FILE* out) {
  UniqueFd fd = open_registry();
  if (!fd.ok()) return errno == ENOENT ? 0 : -1;
  LineReader in;
  init_reader(&in, fd.get());
  Line line;
  char key[kSessionKeySize];
  char plain[kRecordPlainSize];
  int names = 0;
  for (int count = 0; count < kMaxRecords && read_line(&in, &line, nullptr) == 1; ++count) {
    if (decipher_record(&line, key, plain) != 0) continue;
    std::string_view name;
    if (split_record(plain, &name) == nullptr) continue;  // the lookup could never match it
    // A name is whatever the file holds: one line each, whatever its bytes.
    for (char ch : name) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7f || c == '\\') {
        fprintf(out, "\\x%02x", c);
      } else {
        fputc(c, out);
      }
    }
    fputc('\n', out);
    ++names;
  }
  if (in.error != 0) {
    LogReadFailure(in.error);
    return -1;
  }
  return names;
}

int enroll_manager(const char* manager, const char* password) {
  char record[kRecordSize];
  int record_len = make_record(manager, password, record);
  if (record_len < 0) return kEnrollTooLong;
  UniqueFd dir = lock_registry();
  if (!dir.ok()) return kEnrollFailed;
  UniqueFd old = open_registry();
  if (!old.ok() && errno != ENOENT) {
    LogPrint(log_file, LV_ERROR, "Could not open manager file.(%s) errno=%d\n", kRegistryPath,
             errno);
    return kEnrollFailed;
  }
  UniqueFd fresh = create_new_registry();
  if (!fresh.ok()) return kEnrollFailed;

  LineReader in;
  init_reader(&in, old.get());
  LineWriter out;
  init_writer(&out, fresh.get());
  int lines = 0;
  bool changed = false;
  bool ends_in_lf = true;
  if (old.ok()) {
    Line line;
    char key[kSessionKeySize];
    char plain[kRecordPlainSize];
    // Overlong lines go to `out` as they are read; they count as lines.
    for (; lines < kMaxRecords && read_line(&in, &line, &out) == 1; ++lines) {
      ends_in_lf = line.has_lf;
      if (line.overlong) continue;
      if (decipher_record(&line, key, plain) == 0 && record_password(plain, manager) != nullptr) {
        write_bytes(&out, record, static_cast<std::size_t>(record_len));
        changed = true;
        continue;
      }
      write_bytes(&out, line.text, line.size);
    }
    if (lines == kMaxRecords && !changed) {
      LogPrint(log_file, LV_ERROR, "Manager file is full.(%s) lines=%d\n", kRegistryPath, lines);
      discard_new_registry(std::move(fresh));
      return kEnrollFull;
    }
    // Lines past the fifth are carried over; a read error shows in in.error.
    (void)copy_rest(&in, &out);
  }
  if (!changed) {
    // A last line without its LF would otherwise run into the new record.
    if (!ends_in_lf) write_bytes(&out, "\n", 1);
    write_bytes(&out, record, static_cast<std::size_t>(record_len));
  }
  if (Finish(dir.get(), &in, &out, std::move(fresh)) != 0) return kEnrollFailed;
  LogPrint(log_file, LV_INFO, "manager(%s) %s on the host\n", manager,
           changed ? "password changed" : "enrolled");
  return changed ? 1 : 0;
}
