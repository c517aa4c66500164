#include "cipher/codec.h"

#include <cstring>

void value_to_symbols(const KeyTables* tables, uint16_t value, char symbols[3]) {
  symbols[0] = tables->table1[value >> 10];
  symbols[1] = tables->table2[(value >> 5) & 31];
  symbols[2] = tables->table3[value & 31];
}

int symbols_to_value(const KeyTables* tables, const char symbols[3]) {
  int p1 = tables->pos1[static_cast<unsigned char>(symbols[0])];
  int p2 = tables->pos2[static_cast<unsigned char>(symbols[1])];
  int p3 = tables->pos3[static_cast<unsigned char>(symbols[2])];
  if ((p1 | p2 | p3) < 0) return -1;
  return (p1 * 32 + p2) * 32 + p3;
}

void encrypt_text(const KeyTables* tables, const char* text, char* out) {
  // Only the first kCipherMaxTextBytes fit; the rest is dropped.
  constexpr std::size_t kMaxBytes = kCipherMaxTextBytes;
  std::size_t n = strnlen(text, kMaxBytes + 1);
  if (n > kMaxBytes) n = kMaxBytes;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  char* o = out;
  for (std::size_t i = 0; i < n; i += 2) {
    // An odd length is padded with one space.
    unsigned b1 = i + 1 < n ? p[i + 1] : ' ';
    value_to_symbols(tables, static_cast<uint16_t>(~((p[i] << 8) | b1)), o);
    o += 3;
  }
  *o = '\0';
}

int decrypt_text(const KeyTables* tables, const char* in, char* out) {
  std::size_t written = 0;
  for (;;) {
    // A last group of one or two symbols is ignored.
    if (in[0] == '\0' || in[1] == '\0' || in[2] == '\0') break;
    if (written + 2 > kPlainMaxBytes) return -1;
    int v = symbols_to_value(tables, in);
    if (v < 0) return -1;
    out[written++] = static_cast<char>(~(v >> 8));
    out[written++] = static_cast<char>(~v);
    in += 3;
  }
  // The pad of an odd-length text, or a space the text itself ended in.
  if (written > 0 && out[written - 1] == ' ') --written;
  out[written] = '\0';
  return 0;
}
