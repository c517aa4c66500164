#include "log/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(EscapeText, ControlBytesBecomeHexAndTheRestStays) {
  const EscapeCase cases[] = {
      {"plain text", "plain text"},
      {"update x\n[2099/01/01 00:00:00]-[1] forged",
       "update x\\x0a[2099/01/01 00:00:00]-[1] forged"},
      {"a\rb", "a\\x0db"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"\x1f \x20", "\\x1f  "},
      {"high \xc3\xa9 bytes", "high \xc3\xa9 bytes"},  // only control bytes are touched
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[64];
    EXPECT_EQ(c.out, escape_text(out, c.in)) << c.out;
  }
}

TEST(EscapeText, CutsAtAWholeEscapeAndAlwaysTerminates) {
  char out[8];
  EXPECT_STREQ("ab\\x0ac", escape_text(out, "ab\ncd"));
  // An escape that would not fit whole is left out.
  EXPECT_STREQ("abcd", escape_text(out, "abcd\nef"));
  EXPECT_STREQ("abc", escape_text(std::span<char>(out, 4), "abc\ndef"));
  EXPECT_STREQ("abcdefg", escape_text(out, "abcdefghij"));
  char one[1] = {'z'};
  EXPECT_STREQ("", escape_text(one, "\n"));
}

}  // namespace
