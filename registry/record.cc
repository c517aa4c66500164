#include "registry/record.h"

#include <cstdio>
#include <cstring>

#include "cipher/codec.h"

std::size_t line_content(const Line* line) {
  std::size_t n = line->size;
  while (n > 0 && (line->text[n - 1] == '\n' || line->text[n - 1] == '\r')) --n;
  return n;
}

int decipher_record(const Line* line, char* key, char* plain) {
  if (line->overlong) return -1;
  std::size_t len = line_content(line);
  if (len < kKeyChars || std::memchr(line->text, '\0', len) != nullptr) return -1;
  std::memcpy(key, line->text, 4);
  std::memcpy(key + 4, line->text + len - 4, 4);
  key[8] = '\0';
  char code[kLineSize];
  std::size_t code_len = len - kKeyChars;
  // What bounds `plain` (kRecordPlainSize); a Line never holds more.
  if (code_len > kLineMax - kKeyChars) return -1;
  std::memcpy(code, line->text + 4, code_len);
  code[code_len] = '\0';
  KeyTables tables;
  make_key_tables(key, &tables);
  if (decrypt_text(&tables, code, plain) != 0) return -1;
  // A NUL deciphered inside the text would hide the rest of it from every
  // reader: no record. (Losing a final space or NUL is the pad's rule.)
  std::size_t expected = code_len / 3 * 2;
  if (std::strlen(plain) + 1 < expected) return -1;
  return 0;
}

namespace {

// An IPv6 manager's name holds colons; an IPv4 manager's never does.
bool needs_brackets(const char* manager) { return std::strchr(manager, ':') != nullptr; }

}  // namespace

const char* split_record(const char* plain, std::string_view* name) {
  if (plain[0] == '[') {
    // Only a name with a colon is written in brackets: each name has one
    // form, and a record in the other matches nobody.
    const char* close = std::strchr(plain, ']');
    if (close == nullptr || close[1] != ':') return nullptr;
    *name = std::string_view(plain + 1, static_cast<std::size_t>(close - plain - 1));
    if (name->find(':') == std::string_view::npos) return nullptr;
    return close + 2;
  }
  const char* colon = std::strchr(plain, ':');
  if (colon == nullptr) return nullptr;
  *name = std::string_view(plain, static_cast<std::size_t>(colon - plain));
  return colon + 1;
}

const char* record_password(const char* plain, const char* manager) {
  std::string_view name;
  const char* password = split_record(plain, &name);
  return password != nullptr && name == manager ? password : nullptr;
}

std::size_t password_room(const char* manager) {
  std::size_t name = std::strlen(manager) + (needs_brackets(manager) ? 2 : 0) + 1;
  return name < kPlainMax ? kPlainMax - name : 0;
}

const char* password_fault(const char* password) {
  std::size_t len = std::strlen(password);
  if (len == 0) return "it is empty";
  // Blanks first: a tab at an end is what a session would trim.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(password[0]) || blank(password[len - 1])) return "it begins or ends with a blank";
  for (std::size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(password[i]);
    if (c < 0x20 || c == 0x7F) return "it holds a control byte";
  }
  return nullptr;
}

int make_record(const char* manager, const char* password, char* out) {
  char plain[kPlainSize] = {};
  int n = snprintf(plain, sizeof plain, needs_brackets(manager) ? "[%s]:%s" : "%s:%s", manager,
                   password);
  if (n < 0 || static_cast<std::size_t>(n) > kPlainMax) return -1;
  return make_plain_record(plain, out);
}

int make_plain_record(const char* text, char* out) {
  char plain[kPlainSize] = {};
  std::size_t n = strnlen(text, kPlainMax + 1);
  if (n > kPlainMax) return -1;
  std::memcpy(plain, text, n);
  if (n % 2 != 0) plain[n++] = ' ';
  char key[kSessionKeySize];
  make_session_key(key);
  KeyTables tables;
  make_key_tables(key, &tables);
  char code[kCipherTextSize];
  encrypt_text(&tables, plain, code);
  int len = snprintf(out, kRecordSize, "%.4s%s%.4s\n", key, code, key + 4);
  return len > 0 && static_cast<std::size_t>(len) < kRecordSize ? len : -1;
}

void mask_plain(const char* plain, char* out) {
  std::string_view name;
  const char* password = split_record(plain, &name);
  if (password == nullptr) {
    snprintf(out, kMaskedSize, "%s", kMask);
    return;
  }
  // A name is at most 41 characters with its brackets; a longer "name" is
  // cut, never the mask.
  int name_len = static_cast<int>(password - 1 - plain);
  constexpr int kNameMax = static_cast<int>(kMaskedSize - sizeof kMask - 2);
  if (name_len > kNameMax) name_len = kNameMax;
  snprintf(out, kMaskedSize, "%.*s:%s", name_len, plain, kMask);
}

bool password_equal(const char* stored, const char* given) {
  std::size_t stored_len = std::strlen(stored), given_len = std::strlen(given);
  // Every byte of `given` is compared, and the differences only gathered:
  // no branch depends on the stored text. Past its end `stored` is read at
  // its terminator, which no byte of `given` equals.
  unsigned diff = stored_len != given_len;
  for (std::size_t i = 0; i < given_len; ++i) {
    std::size_t inside = 0 - static_cast<std::size_t>(i < stored_len);
    std::size_t at = stored_len ^ ((i ^ stored_len) & inside);
    diff |= static_cast<unsigned char>(given[i] ^ stored[at]);
  }
  return diff == 0;
}
