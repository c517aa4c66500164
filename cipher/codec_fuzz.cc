// Feeds arbitrary bytes to the decipher, checked against a plain reference,
// and round-trips arbitrary texts. The first eight bytes also serve as the
// key, so odd key characters get exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipher/codec.h"
#include "cipher/key.h"

namespace {

// Position of `c` in the terminated `table` by searching its text, or -1.
int Find(const char* table, char c) {
  const char* at = c != '\0' ? strchr(table, c) : nullptr;
  return at != nullptr ? static_cast<int>(at - table) : -1;
}

// The decipher written the slow, obvious way: returns the count of bytes
// kept, or -1.
long ReferenceDecrypt(const KeyTables* kt, const char* in, std::vector<char>* out) {
  std::size_t n = strlen(in);
  out->clear();
  for (std::size_t i = 0; i + 3 <= n; i += 3) {
    if (out->size() + 2 > kPlainMaxBytes) return -1;
    int p1 = Find(kt->table1, in[i]);
    int p2 = Find(kt->table2, in[i + 1]);
    int p3 = Find(kt->table3, in[i + 2]);
    if (p1 < 0 || p2 < 0 || p3 < 0) return -1;
    unsigned v = static_cast<unsigned>((p1 * 32 + p2) * 32 + p3);
    out->push_back(static_cast<char>(~(v >> 8)));
    out->push_back(static_cast<char>(~v));
  }
  if (!out->empty() && out->back() == ' ') out->pop_back();
  return static_cast<long>(out->size());
}

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char key[kSessionKeySize] = "00000000";
  memcpy(key, data, size < 8 ? size : 8);
  KeyTables kt;
  make_key_tables(key, &kt);

  // Arbitrary bytes as a cipher text, up to the first NUL.
  std::vector<char> in(data, data + size);
  in.push_back('\0');
  std::vector<char> plain(kPlainTextSize);
  std::vector<char> expected;
  expected.reserve(kPlainMaxBytes);  // a non-null data() even when empty, for memcmp
  int rc = decrypt_text(&kt, in.data(), plain.data());
  long kept = ReferenceDecrypt(&kt, in.data(), &expected);
  Check(rc == (kept < 0 ? -1 : 0));
  if (rc == 0) {
    Check(memcmp(plain.data(), expected.data(), expected.size()) == 0);
    Check(plain[expected.size()] == '\0');
  }

  // The same bytes without their NULs as a text: the round trip gives back
  // the first 5460 bytes, less one final space when they are even in count.
  std::vector<char> text;
  for (size_t i = 0; i < size; ++i)
    if (data[i] != 0) text.push_back(static_cast<char>(data[i]));
  text.push_back('\0');
  std::size_t n = text.size() - 1;
  std::size_t m = n < 5460 ? n : 5460;
  std::vector<char> cipher(kCipherTextSize);
  encrypt_text(&kt, text.data(), cipher.data());
  Check(strlen(cipher.data()) == (m + 1) / 2 * 3);
  Check(decrypt_text(&kt, cipher.data(), plain.data()) == 0);
  if (m % 2 == 0 && m > 0 && text[m - 1] == ' ') --m;
  Check(memcmp(plain.data(), text.data(), m) == 0 && plain[m] == '\0');
  return 0;
}
