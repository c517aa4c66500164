#include "common/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

TEST(CopyString, CopiesTextAndTerminator) {
  char buf[6];
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(0, copy_string(buf, "hello"));
  EXPECT_STREQ("hello", buf);
}

TEST(CopyString, RefusesWhatDoesNotFitAndLeavesEmptyText) {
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
  for (const auto& c : cases) EXPECT_EQ(c.out, parse_int(c.in)) << c.in;
}
