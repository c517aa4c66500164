/*
 * Checks both escapers of log text against pairs of input and expected output. escape_text writes
 * each byte of a control, DEL, invalid or cut UTF-8, or a listed direction or separator character
 * as a four-character \xNN escape, and keeps other valid UTF-8. It writes only whole escapes and
 * whole characters, and always NUL-terminates its output. escape_cut stops at kLogTextMax
 * characters and adds a count of the input bytes it left out.
 */
#include "log/escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(EscapeText, TheOutsideTextSetBecomesHexAndTheRestStays) {
  const EscapeCase cases[] = {
      {"plain text", "plain text"},
      {"update x\n[2099/01/01 00:00:00]-[1] forged",
       "update x\\x0a[2099/01/01 00:00:00]-[1] forged"},
      {"a\rb", "a\\x0db"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"\x1f \x20", "\\x1f  "},
      {"high \xc3\xa9 bytes", "high \xc3\xa9 bytes"},  // valid UTF-8 stays
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\xc2\\x9b31m"},
      {"rlo \xe2\x80\xaegnp.exe", "rlo \\xe2\\x80\\xaegnp.exe"},
      {"alm \xd8\x9c lrm \xe2\x80\x8e ls \xe2\x80\xa8 lri \xe2\x81\xa6",
       "alm \\xd8\\x9c lrm \\xe2\\x80\\x8e ls \\xe2\\x80\\xa8 lri \\xe2\\x81\\xa6"},
      {"zwj \xe2\x80\x8d stays", "zwj \xe2\x80\x8d stays"},
      {"bad \xff overlong \xc0\x80", "bad \\xff overlong \\xc0\\x80"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[64];
    // The 64-byte buffer fits every expected output, so no case here is cut.
    EXPECT_EQ(c.out, escape_text(out, c.in)) << c.out;
  }
}

TEST(EscapeText, CutsAtAWholeEscapeAndAlwaysTerminates) {
  char out[8];
  // Eight bytes leave room for seven characters: "ab" and the four-character escape make six, and
  // 'c' makes seven.
  EXPECT_STREQ("ab\\x0ac", escape_text(out, "ab\ncd"));
  // An escape that would not fit whole is left out.
  EXPECT_STREQ("abcd", escape_text(out, "abcd\nef"));
  // With a span of four, "abc" fits; the escape would need four more characters.
  EXPECT_STREQ("abc", escape_text(std::span<char>(out, 4), "abc\ndef"));
  EXPECT_STREQ("abcdefg", escape_text(out, "abcdefghij"));
  // Nor is a character cut, or the escapes of one.
  EXPECT_STREQ("abcdef", escape_text(out, "abcdef\xc3\xa9"));
  // Twelve characters of escapes cannot follow "ab", so none of them is written.
  EXPECT_STREQ("ab", escape_text(out, "ab\xe2\x80\xae"));
  char one[1] = {'z'};
  // A one-byte buffer gets only the terminator, over the 'z'.
  EXPECT_STREQ("", escape_text(one, "\n"));
}

TEST(EscapeCut, LongTextIsCutAtAWholeEscapeAndMarkedWithTheBytesLeftOut) {
  const std::string a256(256, 'a'), a255(255, 'a');
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  } cases[] = {
      {"short text whole", "update x\n", "update x\\x0a"},
      {"exactly the limit", a256, a256},
      {"one byte over", a256 + "b", a256 + "...(1 more bytes)"},
      {"an escape that would cross the limit", a255 + "\n" + "tail", a255 + "...(5 more bytes)"},
      {"escapes up to the limit", std::string(64, '\x01') + "x",
       [] {
         std::string s;
         // Sixty-four escapes of four characters fill the limit exactly, so the trailing 'x' is
         // counted.
         for (int i = 0; i < 64; ++i) s += "\\x01";
         return s + "...(1 more bytes)";
       }()},
      {"a whole receive of control bytes", std::string(5400, '\x1b'),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\\x1b";
         // 5400 bytes less the 64 escaped leave 5336.
         return s + "...(5336 more bytes)";
       }()},
      {"a character that would cross the limit", a255 + "\xc3\xa9", a255 + "...(2 more bytes)"},
      {"a direction control's escapes that would cross it", a255 + "\xe2\x80\xae",
       a255 + "...(3 more bytes)"},
      {"a NUL is text too", std::string("a\0b", 3), "a\\x00b"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    char out[kLogTextSize];
    // The '#' fill shows that escape_cut terminates its output itself.
    memset(out, '#', sizeof out);
    EXPECT_EQ(c.out, escape_cut(out, c.in)) << c.label;
  }
  // The longest mark fits.
  char out[kLogTextSize];
  std::string huge(1 << 20, '\x7f');
  std::string got = escape_cut(out, huge);
  // Sixty-four escapes fill the text, so the mark starts at kLogTextMax.
  EXPECT_EQ("...(" + std::to_string(huge.size() - 64) + " more bytes)", got.substr(kLogTextMax));
  EXPECT_LE(std::string("...(18446744073709551615 more bytes)").size(), kCutMarkMax);
}

}  // namespace
