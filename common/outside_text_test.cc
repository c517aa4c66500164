#include "common/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The UTF-8 form of `code`.
std::string Utf8(uint32_t code) {
  std::string s;
  if (code < 0x80) {
    s += static_cast<char>(code);
  } else if (code < 0x800) {
    s += static_cast<char>(0xC0 | code >> 6);
    s += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    s += static_cast<char>(0xE0 | code >> 12);
    s += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | code >> 18);
    s += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (code & 0x3F));
  }
  return s;
}

TEST(OutsideChar, EveryCodePointOfTheSetIsEscapedWhole) {
  int seen = 0;
  for (const EscapedRange& r : kEscapedRanges) {
    for (uint32_t code = r.first; code <= r.last; ++code) {
      std::string s = Utf8(code) + "x";
      OutsideChar c = outside_char(s);
      EXPECT_TRUE(c.escaped) << std::hex << code;
      EXPECT_EQ(c.code, code);
      EXPECT_EQ(c.len, s.size() - 1) << std::hex << code;
      ++seen;
    }
  }
  // C0 32, DEL and C1 33, U+061C, U+200E-F, U+2028-9, U+202A-E, U+2066-9.
  EXPECT_EQ(seen, 32 + 33 + 1 + 2 + 2 + 5 + 4);
}

TEST(OutsideChar, NeighboursOfTheSetAndOtherTextStay) {
  const uint32_t kept[] = {0x20,   0x41,   0x7E,   0xA0,   0xE9,   0x061B, 0x061D,  0x200D,  0x2010,
                           0x2027, 0x202F, 0x2065, 0x206A, 0xFEFF, 0xFFFD, 0x1F600, 0x10FFFF};
  for (uint32_t code : kept) {
    std::string s = Utf8(code);
    OutsideChar c = outside_char(s);
    EXPECT_FALSE(c.escaped) << std::hex << code;
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.len, s.size());
  }
}

TEST(OutsideChar, AByteThatBeginsNoCharacterIsOneEscapedByte) {
  const char* const invalid[] = {
      "\x80",              // a continuation byte alone
      "\xbf\x41",          //
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong DEL
      "\xe0\x80\x80",      // overlong three bytes
      "\xe0\x9f\xbf",      //
      "\xf0\x80\x80\x80",  // overlong four bytes
      "\xf0\x8f\xbf\xbf",  //
      "\xed\xa0\x80",      // a UTF-16 surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xf5\x80\x80\x80",  //
      "\xff",              //
      "\xc3\x41",          // a second byte that is no continuation
      "\xe2\x80",          // a direction control cut at the end
      "\xe2",              //
      "\xf0\x9f\x98",      // a four-byte character cut at the end
      "\xc2",              // a C1 control cut at the end
  };
  for (const char* s : invalid) {
    OutsideChar c = outside_char(s);
    EXPECT_TRUE(c.escaped) << s;
    EXPECT_EQ(c.len, 1u) << s;
    EXPECT_EQ(c.code, kNotUtf8) << s;
  }
}

TEST(HexEscape, WritesFourCharacters) {
  char out[kHexEscapeSize];
  hex_escape(0x1b, out);
  EXPECT_EQ(std::string(out, sizeof out), "\\x1b");
  hex_escape(0xe2, out);
  EXPECT_EQ(std::string(out, sizeof out), "\\xe2");
}

}  // namespace
