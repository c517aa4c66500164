#include "registry/lookup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cipher/codec.h"
#include "common/fd.h"
#include "common/outside_text.h"
#include "common/paths.h"
#include "common/strings.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "registry/file.h"
#include "registry/lines.h"
#include "registry/record.h"

namespace {

// The -p buffer: passwords of up to 127 characters.
constexpr std::size_t kPrintPasswordSize = 128;

}  // namespace

int get_manager_key(const char* manager, char* password, std::size_t size) {
  UniqueFd fd = open_registry();
  if (!fd.ok()) {
    // Out of descriptors, the listener meets this once per connection of a
    // flood: limited like its other refusals.
    if (errno == EMFILE || errno == ENFILE)
      LogLimited(kRecNoResources, LV_ERROR, "Could not open manager file.(%s) errno=%d\n",
                 kRegistryPath, errno);
    else
      LogPrint(log_file, LV_ERROR, "Could not open manager file.(%s) errno=%d\n", kRegistryPath,
               errno);
    return 0;
  }
  // Keeps a registry restored by hand private.
  keep_private(fd.get());
  LineReader reader;
  init_reader(&reader, fd.get());
  Line line;
  char key[kSessionKeySize];
  char plain[kRecordPlainSize];
  for (int count = 0; read_line(&reader, &line, nullptr) == 1 && count < kMaxRecords; ++count) {
    if (decipher_record(&line, key, plain) != 0) continue;
    const char* stored = record_password(plain, manager);
    // Checked before copying: a failed copy_string would clear the caller's buffer.
    if (stored == nullptr || std::strlen(stored) >= size) continue;
    if (copy_string({password, size}, stored) == 0) return kRecordFound;
  }
  return 0;
}

void print_manager_password(const char* manager) {
  char password[kPrintPasswordSize];
  if (get_manager_key(manager, password, sizeof password) != kRecordFound) return;
  // A password stored before the rule (or written by hand) may hold what a
  // terminal obeys: shown escaped, as every outside text is.
  std::string_view rest(password);
  while (!rest.empty()) {
    OutsideChar c = outside_char(rest);
    if (c.escaped) {
      for (std::size_t i = 0; i < c.len; ++i) {
        char hex[kHexEscapeSize];
        hex_escape(static_cast<unsigned char>(rest[i]), hex);
        fwrite(hex, 1, sizeof hex, stdout);
      }
    } else {
      fwrite(rest.data(), 1, c.len, stdout);
    }
    rest.remove_prefix(c.len);
  }
  explicit_bzero(password, sizeof password);
}
