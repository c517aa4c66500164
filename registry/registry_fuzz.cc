// Arbitrary registry contents through the lookup and the three updates:
// nothing may crash, and no update may drop, split or alter a line it
// does not own (the removal only rewrites the line ends of the lines it
// examines).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/globals.h"
#include "common/paths.h"
#include "log/log.h"
#include "registry/lookup.h"
#include "registry/record.h"
#include "registry/update.h"
#include "testing/test_records.h"

namespace {

// Inputs of odd length are read for an IPv4 manager, the rest for an IPv6
// one, whose records hold its name in brackets.
const char* manager = "10.0.0.1";
constexpr char kPassword[] = "pw";

// The plain text of the manager's record with `password`.
std::string Plain(const std::string& password) {
  return std::strchr(manager, ':') ? "[" + std::string(manager) + "]:" + password
                                   : std::string(manager) + ":" + password;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "registry_fuzz: %s\n", what);
  abort();
}

void WriteRegistry(const std::string& text) {
  FILE* f = fopen(kRegistryPath, "wbe");
  Check(f != nullptr, "cannot write the registry");
  Check(fwrite(text.data(), 1, text.size(), f) == text.size() && fclose(f) == 0,
        "cannot write the registry");
}

std::string ReadRegistry(const char* path = kRegistryPath) {
  std::string out;
  FILE* f = fopen(path, "rbe");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

struct Examined {
  bool examined;        // among the first five, taken whole, at least eight characters
  bool owned;           // a record of the manager
  std::string content;  // without its trailing CRs and LFs
  std::string stored;   // the stored password when owned
  bool rekeyed;         // another record a change writes again under its key
  std::string plain;    // its deciphered plain text
};

// How the readers see line i; decipher_record is the format's one parser.
Examined Classify(const std::string& raw, std::size_t i) {
  Examined e{};
  std::size_t end = raw.size();
  while (end > 0 && (raw[end - 1] == '\n' || raw[end - 1] == '\r')) --end;
  e.content = raw.substr(0, end);
  std::size_t before_lf = raw.back() == '\n' ? raw.size() - 1 : raw.size();
  if (i >= static_cast<std::size_t>(kMaxRecords) || before_lf > kLineMax) return e;
  e.examined = end >= kKeyChars;
  Line line{};
  std::memcpy(line.text, raw.data(), raw.size());
  line.size = raw.size();
  char key[kSessionKeySize];
  static char plain[kRecordPlainSize];
  if (decipher_record(&line, key, plain) != 0) return e;
  std::size_t n = std::strlen(plain);
  e.rekeyed = n <= kPlainMax && (n % 2 != 0 || n == 0 || plain[n - 1] != ' ');
  e.plain = plain;
  const char* stored = record_password(plain, manager);
  e.owned = stored != nullptr;
  if (e.owned) e.stored = stored;
  return e;
}

bool IsNewRecord(const std::string& line, const std::string& password) {
  return !line.empty() && line.back() == '\n' && registry_testing::PlainOf(line) == Plain(password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool ready = [] {
    std::string dir = kDataDir;
    for (std::size_t i = 1; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') (void)mkdir(dir.substr(0, i).c_str(), 0755);
    }
    log_mask = 0;
    umask(077);
    return true;
  }();
  (void)ready;
  std::string input(reinterpret_cast<const char*>(data), size);
  manager = size % 2 != 0 ? "10.0.0.1" : "2001:db8::1";
  auto lines = registry_testing::SplitLines(input);
  std::vector<Examined> seen;
  for (std::size_t i = 0; i < lines.size(); ++i) seen.push_back(Classify(lines[i], i));
  bool any_owned = false;
  for (const auto& e : seen) any_owned = any_owned || e.owned;

  // Lookup: the first owned record whose password fits, or none.
  for (std::size_t buf_size : {std::size_t{4}, std::size_t{256}}) {
    WriteRegistry(input);
    std::string expected = "<none>";
    for (const auto& e : seen) {
      if (e.owned && e.stored.size() < buf_size) {
        expected = e.stored;
        break;
      }
    }
    char buf[256] = "<none>";
    int found = get_manager_key(manager, buf, buf_size);
    Check(found == (expected != "<none>") && expected == std::string(buf), "lookup");
  }

  // Append: nothing for a manager with a record, refused from five lines
  // on, otherwise every line kept whole.
  WriteRegistry(input);
  int added = add_manager_key(manager, kPassword);
  std::string after = ReadRegistry();
  Check(added == (any_owned ? kAddHasRecord : lines.size() >= 5 ? -1 : 0), "add result");
  if (added == 0) {
    std::string kept = input;
    if (!kept.empty() && kept.back() != '\n') kept += '\n';
    Check(after.compare(0, kept.size(), kept) == 0, "add changed a line");
    Check(IsNewRecord(after.substr(kept.size()), kPassword), "add record");
  } else {
    Check(after == input, "refused add wrote");
  }

  // Change: owned lines become the new record, other records keep their
  // plain text under the new key, all other lines stay byte for byte.
  WriteRegistry(input);
  int changed = chg_manager_key(manager, "new:pw");
  auto out = registry_testing::SplitLines(ReadRegistry());
  Check(changed == (any_owned ? 0 : -1), "chg result");
  Check(out.size() == lines.size(), "chg line count");
  for (std::size_t i = 0; i < lines.size() && i < out.size(); ++i) {
    const auto& e = seen[i];
    if (changed != 0) {
      Check(out[i] == lines[i], "failed chg wrote");  // nothing is rewritten
    } else if (e.owned) {
      Check(IsNewRecord(out[i], "new:pw"), "chg line");
    } else if (e.rekeyed) {
      Check(
          !out[i].empty() && out[i].back() == '\n' && registry_testing::PlainOf(out[i]) == e.plain,
          "chg rekeyed line");
    } else {
      Check(out[i] == lines[i], "chg line");
    }
  }

  // Removal: matching records go, examined lines get a plain LF, the rest stay.
  WriteRegistry(input);
  remove(kRegistryBackupPath);
  int removed = del_manager_key(manager, kPassword);
  std::string expected;
  int expected_result = 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (seen[i].owned && seen[i].stored == kPassword) {
      expected_result = 0;
    } else {
      expected += seen[i].examined ? seen[i].content + "\n" : lines[i];
    }
  }
  Check(removed == expected_result, "del result");
  // A removal that removes nothing changes no file.
  Check(ReadRegistry() == (expected_result == 0 ? expected : input), "del lines");
  Check(ReadRegistry(kRegistryBackupPath) == (expected_result == 0 ? input : ""), "del backup");
  return 0;
}
