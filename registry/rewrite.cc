#include "registry/rewrite.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/fd.h"
#include "common/paths.h"
#include "log/log.h"
#include "registry/file.h"
#include "registry/lines.h"
#include "registry/record.h"
#include "registry/replace.h"

namespace {

// What an update does with a record of the manager among the first five lines.
enum class OnMatch {
  kRefuse,       // stop: the manager is registered already, nothing is written
  kReplace,      // the new record in its place
  kDropIfEqual,  // removed when it holds the given password, else kept as any other line
  kDrop,         // removed whatever its password
};

// What it does with every other line among the first five.
enum class OnOther {
  kCopy,     // carried over as read
  kRekey,    // a record keeps its plain text under the new record's key
  kPlainLf,  // a line that may be a record ends in a plain LF, as the format has it
};

// What it does after the last line when no record of the manager matched.
enum class AtEnd {
  kAppend,  // append the new record, unless five lines leave it no room
  kLeave,   // leave every file as it is
};

// The records an update logs on its way, null where it logs none. They
// name managers but never show a password or a record's text (kMask).
struct Trace {
  const char* start = nullptr;         // LV_TRACE, once the new file is created
  const char* examined = nullptr;      // a line that may be a record, before deciphering: kMask
  const char* key = nullptr;           // a record's key and kMask for its cipher text
  const char* plain = nullptr;         // a record's plain text, masked
  const char* replaced = nullptr;      // a record of the manager replaced: its name and kMask
  const char* other_record = nullptr;  // a record of another manager, masked
};

// One row of the rewrite table.
struct RewriteRule {
  Rewrite update;  // the row's own index
  OnMatch on_match;
  OnOther on_other;
  AtEnd at_end;
  bool keeps_backup;  // the registry as it stood becomes "manager.dat.bak"
  const Trace* trace;
};

constexpr Trace kQuiet = {};
constexpr Trace kChangeTrace = {.start = "passwd change command\n",
                                .plain = "[DEBUG] decrypt:%s\n",
                                .replaced = "[DEBUG] new %s:%s",
                                .other_record = "[DEBUG] old %s"};
constexpr Trace kRemovalTrace = {.examined = "[DEBUG] manager:%s",
                                 .key = "[DEBUG] key:%s,code:%s",
                                 .plain = "[DEBUG] decrypt:%s"};

using enum OnMatch;
using enum OnOther;
using enum AtEnd;

// clang-format off
constexpr RewriteRule kRewriteRules[] = {
  // update              a record of the manager  other lines  at the end  backup  records
  {Rewrite::kAdd,        kRefuse,                 kCopy,       kAppend,    false,  &kQuiet},
  {Rewrite::kChange,     kReplace,                kRekey,      kLeave,     false,  &kChangeTrace},
  {Rewrite::kRemove,     kDropIfEqual,            kPlainLf,    kLeave,     true,   &kRemovalTrace},
  {Rewrite::kRemoveAll,  kDrop,                   kPlainLf,    kLeave,     true,   &kRemovalTrace},
  {Rewrite::kEnroll,     kReplace,                kCopy,       kAppend,    false,  &kQuiet},
};
// clang-format on

constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < std::size(kRewriteRules); ++i) {
    if (static_cast<std::size_t>(kRewriteRules[i].update) != i) return false;
  }
  return std::size(kRewriteRules) == static_cast<std::size_t>(Rewrite::kEnroll) + 1;
}
static_assert(rows_in_order(), "one row for each update, in the order of Rewrite");

// One pass over the registry: what every step of it reads and writes.
struct Pass {
  const RewriteRule* rule;
  const char* manager;
  const char* password;
  const char* record;
  std::size_t record_len;
  LineWriter* out;  // the new file
  int matched;      // records of the manager replaced or removed
};

// Holds the new file until it is committed; every other way out removes
// it. Declared after the lock's holder, so that this happens under the lock.
struct NewRegistry {
  UniqueFd fd;
  ~NewRegistry() {
    if (fd.ok()) discard_new_registry(std::move(fd));
  }
};

// Logs one of the update's debug records, if it has that one.
void trace(const char* format, const char* a, const char* b = nullptr) {
  if (format != nullptr) LogPrint(log_file, LV_DEBUG, format, a, b);
}

// The same for a record's plain text, masked.
void trace_masked(const char* format, const char* plain) {
  if (format == nullptr) return;
  char masked[kMaskedSize];
  mask_plain(plain, masked);
  LogPrint(log_file, LV_DEBUG, format, masked);
}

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

// Writes an examined line that the update keeps; `plain` is its plain
// text, or null when the line is no record.
void keep_line(Pass* p, const Line* line, const char* plain) {
  switch (p->rule->on_other) {
    case OnOther::kCopy:
      break;
    case OnOther::kRekey:
      // Under this process's key, which the change's records carry too:
      // after a change every record carries the same key.
      if (plain != nullptr) return write_rekeyed(p->out, line, plain);
      break;
    case OnOther::kPlainLf:
      if (std::size_t len = line_content(line); len >= kKeyChars) {
        write_bytes(p->out, line->text, len);
        write_bytes(p->out, "\n", 1);
        return;
      }
      break;
  }
  write_bytes(p->out, line->text, line->size);
}

// Does what the update does with a record of the manager holding `stored`.
// Returns 0, or kAddHasRecord when the update stops there.
int take_match(Pass* p, const Line* line, const char* plain, const char* stored) {
  switch (p->rule->on_match) {
    case OnMatch::kRefuse:
      return kAddHasRecord;
    case OnMatch::kReplace:
      trace(p->rule->trace->replaced, p->manager, kMask);
      // One record serves for each of the manager's: every record this
      // process writes carries the same key (seeded with the process id).
      write_bytes(p->out, p->record, p->record_len);
      ++p->matched;
      return 0;
    case OnMatch::kDropIfEqual:
      if (!password_equal(stored, p->password)) {
        LogPrint(log_file, LV_INFO, "password not match\n");
        keep_line(p, line, plain);
        return 0;
      }
      [[fallthrough]];
    case OnMatch::kDrop:
      ++p->matched;
      return 0;
  }
  return 0;
}

// Writes out the new file's contents; -1 (logged) on a failed write or read.
int finish_writing(const LineReader* in, LineWriter* out) {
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

int rewrite_registry(Rewrite update, const char* manager, const char* password, const char* record,
                     int record_len) {
  const RewriteRule& rule = kRewriteRules[static_cast<int>(update)];
  UniqueFd dir = lock_registry();
  if (!dir.ok()) return kRegistryFailed;
  UniqueFd old = open_registry();
  // An update that appends starts the registry; the others need one.
  if (!old.ok() && !(rule.at_end == AtEnd::kAppend && errno == ENOENT)) {
    if (rule.keeps_backup) {
      // Without a registry there is nothing to back up.
      LogPrint(log_file, LV_ERROR, "Could not create manager backup file.(%s) errno=%d\n",
               kRegistryBackupPath, errno);
    } else {
      LogPrint(log_file, LV_ERROR, "Could not open manager file.(%s) errno=%d\n", kRegistryPath,
               errno);
    }
    return kRegistryFailed;
  }
  NewRegistry fresh{create_new_registry()};
  if (!fresh.fd.ok()) return kRegistryFailed;
  if (rule.trace->start != nullptr) LogPrint(log_file, LV_TRACE, "%s", rule.trace->start);

  LineWriter out;
  init_writer(&out, fresh.fd.get());
  Pass pass{&rule, manager, password, record, static_cast<std::size_t>(record_len), &out, 0};
  LineReader in;
  init_reader(&in, old.get());
  Line line;
  char key[kSessionKeySize];
  char plain[kRecordPlainSize];
  int lines = 0;
  bool ends_in_lf = true;
  // Overlong lines go to the new file as they are read; they count as lines.
  while (old.ok() && read_line(&in, &line, &out) == 1) {
    ++lines;
    ends_in_lf = line.has_lf;
    if (line.overlong) continue;
    if (lines > kMaxRecords) {
      // Never examined, never lost.
      write_bytes(&out, line.text, line.size);
      continue;
    }
    if (rule.trace->examined != nullptr && line_content(&line) >= kKeyChars) {
      trace(rule.trace->examined, kMask);
    }
    if (decipher_record(&line, key, plain) != 0) {
      keep_line(&pass, &line, nullptr);
      continue;
    }
    trace(rule.trace->key, key, kMask);
    trace_masked(rule.trace->plain, plain);
    const char* stored = record_password(plain, manager);
    if (stored == nullptr) {
      trace_masked(rule.trace->other_record, plain);
      keep_line(&pass, &line, plain);
      continue;
    }
    // Under the lock, so that sessions racing from one address add one
    // record between them, not one each.
    if (take_match(&pass, &line, plain, stored) != 0) return kAddHasRecord;
  }
  if (pass.matched == 0 && rule.at_end == AtEnd::kAppend) {
    if (lines >= kMaxRecords) {
      // The lookup would never find the record.
      LogPrint(log_file, LV_ERROR, "Manager file is full.(%s) lines=%d\n", kRegistryPath, lines);
      return kEnrollFull;
    }
    // A last line without its LF would otherwise run into the new record.
    if (!ends_in_lf) write_bytes(&out, "\n", 1);
    write_bytes(&out, record, pass.record_len);
  }
  if (finish_writing(&in, &out) != 0) return kRegistryFailed;
  if (pass.matched == 0 && rule.at_end == AtEnd::kLeave) return 0;
  // The backup will be this very file under a second name: private first.
  if (rule.keeps_backup) keep_private(old.get());
  if (commit_new_registry(dir.get(), std::move(fresh.fd), rule.keeps_backup) != 0) {
    return kRegistryFailed;
  }
  return pass.matched;
}
