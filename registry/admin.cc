/*
 * Serves the host's own registry tools. list_managers reads the registry line by line through a
 * LineReader. It deciphers each line as a record, splits off its name and prints it with
 * unprintable bytes escaped. enroll_manager checks the password, builds one record line and leaves
 * finding, replacing or appending the manager's record to rewrite_registry. It then maps the
 * result onto the enrollment codes.
 */
#include "registry/admin.h"

#include <cerrno>
#include <string_view>

#include "common/fd.h"
#include "common/paths.h"
#include "log/log.h"
#include "registry/file.h"
#include "registry/lines.h"
#include "registry/record.h"
#include "registry/rewrite.h"

int list_managers(FILE* out) {
  UniqueFd fd = open_registry();
  // A missing registry lists zero names instead of failing.
  if (!fd.ok()) return errno == ENOENT ? 0 : kRegistryFailed;
  LineReader in;
  init_reader(&in, fd.get());
  Line line;
  char key[kSessionKeySize];
  char plain[kRecordPlainSize];
  int names = 0;
  // count goes up for every line read, including lines that do not decipher. kMaxRecords therefore
  // bounds lines, not names.
  for (int count = 0; count < kMaxRecords && read_line(&in, &line, nullptr) == 1; ++count) {
    if (decipher_record(&line, key, plain) != 0) continue;
    std::string_view name;
    if (split_record(plain, &name) == nullptr) continue;  // the lookup could never match it
    // A name is whatever the file holds: one line each, whatever its bytes.
    for (char ch : name) {
      auto c = static_cast<unsigned char>(ch);
      // The backslash is escaped too, so a name that holds a literal "\x09" cannot be mistaken for
      // one holding a tab.
      if (c < 0x20 || c >= 0x7f || c == '\\') {
        fprintf(out, "\\x%02x", c);
      } else {
        fputc(c, out);
      }
    }
    fputc('\n', out);
    ++names;
  }
  // The read error is checked only after the loop, so names printed before it stay in `out`.
  if (in.error != 0) {
    LogPrint(log_file, LV_ERROR, "Could not read manager file.(%s) errno=%d\n", kRegistryPath,
             in.error);
    return kRegistryFailed;
  }
  return names;
}

int enroll_manager(const char* manager, const char* password) {
  if (password_fault(password) != nullptr) return kEnrollRefused;
  char record[kRecordSize];
  int record_len = make_record(manager, password, record);
  if (record_len < 0) return kEnrollTooLong;
  int changed = rewrite_registry(Rewrite::kEnroll, manager, nullptr, record, record_len);
  // Every negative result other than kEnrollFull is reported as kEnrollFailed. A positive one
  // means an existing record was changed.
  if (changed < 0) return changed == kEnrollFull ? kEnrollFull : kEnrollFailed;
  LogPrint(log_file, LV_INFO, "manager(%s) %s on the host\n", manager,
           changed > 0 ? "password changed" : "enrolled");
  return changed > 0 ? kEnrollChanged : kRegistryDone;
}
