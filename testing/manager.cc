#include "testing/manager.h"

#include <unistd.h>

#include "cipher/codec.h"
#include "testing/test_support.h"

namespace testing_support {

Manager::~Manager() {
  if (fd >= 0) close(fd);
}

bool Manager::Open(int port, const char* source) {
  fd = Connect(port, source);
  if (fd < 0) return false;
  greeting = ReadN(fd, 15);
  if (greeting.size() != 15) return false;
  make_key_tables(greeting.c_str() + 6, &tables);
  return true;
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
