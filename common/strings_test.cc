/*
 * Unit tests for the string helpers, each pinning an edge case: the exact terminator fit, trailing
 * CR and LF only, case- and length-sensitive equality, atoi-like parsing saturated at the int
 * range, escaped and cut echoes, and settings lines with their line numbers.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

TEST(CopyString, CopiesTextAndTerminator) {
  char buf[6];
  // Filling with x shows that copy_string writes the terminator itself.
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(0, copy_string(buf, "hello"));
  EXPECT_STREQ("hello", buf);
}

TEST(CopyString, RefusesWhatDoesNotFitAndLeavesEmptyText) {
  // Five bytes hold "hello" but not its terminator, so the copy is refused and "abc" becomes the
  // empty text.
  char buf[5] = "abc";
  EXPECT_EQ(-1, copy_string(buf, "hello"));
  EXPECT_STREQ("", buf);
}

TEST(ChopNewline, RemovesEveryTrailingCrAndLf) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ping\r\n", "ping"}, {"ping\n\r\n\r", "ping"}, {"\r\n\r\n", ""}, {"", ""},
      {"a\rb\n", "a\rb"},   {"no end", "no end"},
  };
  for (const auto& c : cases) {
    char buf[32];
    std::strcpy(buf, c.in);
    // The returned length must match the expected text; "a\rb\n" shows that an inner CR stays.
    EXPECT_EQ(static_cast<int>(std::strlen(c.out)), chop_newline(buf)) << c.in;
    EXPECT_STREQ(c.out, buf);
  }
}

TEST(StrEqual, SameLengthAndBytesCaseSensitive) {
  EXPECT_TRUE(str_equal("root", "root"));
  EXPECT_FALSE(str_equal("root", "Root"));
  EXPECT_FALSE(str_equal("root", "roots"));
  EXPECT_FALSE(str_equal("roots", "root"));
  EXPECT_TRUE(str_equal("", ""));
}

TEST(ParseInt, ReadsLikeAtoiWithoutOverflow) {
  struct Case {
    const char* in;
    int out;
  } cases[] = {
      {"86400", 86400},
      {"  42", 42},
      {"+7", 7},
      {"-1", -1},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"\t\n 9", 9},
      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", INT_MIN},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
  };
  // The -2147483648 case checks the clamp to INT_MAX + 1 just before negation yields INT_MIN.
  for (const auto& c : cases) EXPECT_EQ(c.out, parse_int(c.in)) << c.in;
}

namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(EchoText, EscapesAndCutsWithTheCountLeftOut) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"", ""},
      {"a\nb\x1b[2Jc", "a\\x0ab\\x1b[2Jc"},
      {"back\\slash", "back\\x5cslash"},
      {"\xe2\x80\xae\x7f", "\\xe2\\x80\\xae\\x7f"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::string(64, 'x') + "...(1 more bytes)"},
      {std::string(100000, '1'), std::string(64, '1') + "...(99936 more bytes)"},
      // An escape is never split: 62 plain bytes leave no room for one more.
      {std::string(62, 'y') + "\x01z", std::string(62, 'y') + "...(2 more bytes)"},
      // Sixteen escapes fill the 64 bytes exactly.
      {std::string(16, '\x01') + "z", Repeat("\\x01", 16) + "...(1 more bytes)"},
  };
  for (const Case& c : cases) {
    char out[kEchoSize];
    EXPECT_EQ(c.out, echo_text(out, c.in)) << c.in.substr(0, 20);
  }
  // A small area cuts sooner and still ends the text within itself.
  char small[8];
  // With 8 bytes, seven plain bytes and the terminator fill the area, and the mark's snprintf gets
  // one byte, so it writes only a terminator.
  EXPECT_STREQ("abcdefg", echo_text(small, "abcdefgh"));
}

TEST(SettingLines, BlanksAndCommentsArePassedOverAndLinesTrimmed) {
  std::string_view text = "\n  # a comment\nfirst line \r\n\t\n second\t\n#last\nthird";
  struct Want {
    int line_no;
    const char* line;
  } wants[] = {{3, "first line"}, {5, "second"}, {7, "third"}};
  int line_no = 0;
  std::string_view line;
  for (const Want& w : wants) {
    ASSERT_TRUE(next_setting_line(&text, &line_no, &line));
    EXPECT_EQ(w.line_no, line_no);
    EXPECT_EQ(w.line, line);
  }
  EXPECT_FALSE(next_setting_line(&text, &line_no, &line));
}
