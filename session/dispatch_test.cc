/*
 * SplitCommand on extra spaces, no argument, a leading space (empty word), a tab that stays in the
 * word and trailing CR LF; each line is copied into a writable buffer, since the split writes NUL
 * bytes.
 */
#include "session/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(SplitCommand, WordAndArgument) {
  struct Case {
    const char* line;
    const char* word;
    const char* argument;
  } cases[] = {
      {"update   pkg  ", "update", "pkg"}, {"update", "update", ""},
      {"update ", "update", ""},           {"passwd a b:c", "passwd", "a b:c"},
      {"scan\targ x", "scan\targ", "x"},   {" ping", "", "ping"},
      {"active  x \r\n ", "active", "x"},
  };
  for (const auto& c : cases) {
    char buf[64];
    std::strcpy(buf, c.line);
    char* word;
    char* argument;
    SplitCommand(buf, &word, &argument);
    EXPECT_STREQ(c.word, word) << c.line;
    EXPECT_STREQ(c.argument, argument) << c.line;
  }
}
