#include "testing/manager.h"

#include <unistd.h>

#include "cipher/codec.h"
#include "protocol/limits.h"
#include "testing/test_support.h"

namespace testing_support {

Manager::~Manager() {
  if (fd >= 0) close(fd);
}

int ReadGreeting(int fd, KeyTables* tables, std::string* greeting) {
  std::string text = ReadN(fd, kGreetingSize);
  if (text.size() != kGreetingSize) return -1;
  // The key's digits stand between the greeting's head and its line end.
  text[kGreetingSize - 1] = '\0';
  make_key_tables(text.c_str() + sizeof kGreetingHead - 1, tables);
  text[kGreetingSize - 1] = '\n';
  if (greeting) *greeting = std::move(text);
  return 0;
}

bool Manager::Open(int port, const char* source) {
  fd = Connect(port, source);
  if (fd < 0) return false;
  return ReadGreeting(fd, &tables, &greeting) == 0;
}

std::string Manager::Encipher(const std::string& plain) const {
  char out[kCipherTextSize];
  encrypt_text(&tables, plain.c_str(), out);
  return out;
}

std::string Manager::SendRaw(const std::string& raw, int timeout_ms) {
  if (SendAll(fd, raw) != 0) return "";
  std::string cipher = ReadSome(fd, timeout_ms);
  if (cipher.empty()) return "";
  char plain[kPlainTextSize];
  if (decrypt_text(&tables, cipher.c_str(), plain) != 0) return "<undecipherable>";
  return plain;
}

}  // namespace testing_support
