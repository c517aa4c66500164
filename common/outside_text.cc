/*
 * Decodes one UTF-8 character at a time from outside text and decides whether it must be shown
 * escaped, by looking its code point up in kEscapedRanges; hex_escape then writes each such byte
 * as four characters. The static_assert keeps the table in the ascending, non-overlapping order
 * that the lookup's early exit depends on.
 */
#include "common/outside_text.h"

namespace {

constexpr bool Sorted() {
  for (std::size_t i = 0; i < std::size(kEscapedRanges); ++i) {
    if (kEscapedRanges[i].first > kEscapedRanges[i].last) return false;
    if (i > 0 && kEscapedRanges[i - 1].last >= kEscapedRanges[i].first) return false;
  }
  return true;
}
static_assert(Sorted(), "ranges in order, none overlapping");

constexpr char kHex[] = "0123456789abcdef";

// True when byte `i` of `s` exists and lies in [lo, hi].
bool Cont(std::string_view s, std::size_t i, unsigned lo, unsigned hi) {
  if (i >= s.size()) return false;
  unsigned c = static_cast<unsigned char>(s[i]);
  return c >= lo && c <= hi;
}

unsigned Low6(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) & 0x3Fu;
}

}  // namespace

bool outside_code_escaped(uint32_t code) {
  for (const EscapedRange& r : kEscapedRanges) {
    // Ranges ascend, so a code below this range's start lies in none of the later ones either.
    if (code < r.first) return false;
    if (code <= r.last) return true;
  }
  return false;
}

OutsideChar outside_char(std::string_view s) {
  // s[0] is read unchecked, so s must not be empty; Cont checks that each later byte is present.
  unsigned b = static_cast<unsigned char>(s[0]);
  uint32_t code = kNotUtf8;
  std::size_t len = 1;
  if (b < 0x80) {
    code = b;
  } else if (b >= 0xC2 && b <= 0xDF) {
    if (Cont(s, 1, 0x80, 0xBF)) {
      code = (b & 0x1Fu) << 6 | Low6(s, 1);
      len = 2;
    }
  } else if (b >= 0xE0 && b <= 0xEF) {
    // The second byte's range rules out overlong forms and surrogates.
    unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    if (Cont(s, 1, lo, hi) && Cont(s, 2, 0x80, 0xBF)) {
      code = (b & 0x0Fu) << 12 | Low6(s, 1) << 6 | Low6(s, 2);
      len = 3;
    }
  } else if (b >= 0xF0 && b <= 0xF4) {
    // After 0xF0 the second byte must be 0x90 or more to pass 0xFFFF; after 0xF4 it must be at
    // most 0x8F to stay within 0x10FFFF. Leads above 0xF4 fall through as invalid.
    unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    if (Cont(s, 1, lo, hi) && Cont(s, 2, 0x80, 0xBF) && Cont(s, 3, 0x80, 0xBF)) {
      code = (b & 0x07u) << 18 | Low6(s, 1) << 12 | Low6(s, 2) << 6 | Low6(s, 3);
      len = 4;
    }
  }
  if (code == kNotUtf8) return OutsideChar{1, true, kNotUtf8};
  return OutsideChar{len, outside_code_escaped(code), code};
}

void hex_escape(unsigned char byte, std::span<char, kHexEscapeSize> out) {
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHex[byte >> 4];
  out[3] = kHex[byte & 0xF];
}
