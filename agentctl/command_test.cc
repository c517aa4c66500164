#include "agentctl/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(AgentctlCommand, WordsMatchAsTheAgentMatchesThem) {
  EXPECT_TRUE(word_matches("ping", "ping"));
  EXPECT_TRUE(word_matches("PING", "ping"));
  EXPECT_TRUE(word_matches("pingpong", "ping"));
  EXPECT_FALSE(word_matches("pin", "ping"));
  EXPECT_TRUE(is_quit_word("QUITTING"));
  EXPECT_FALSE(is_quit_word("qui"));
  for (const char* w : {"active", "ACTIVEx", "passwd", "Deactivate"})
    EXPECT_TRUE(takes_password(w)) << w;
  for (const char* w : {"activ", "passw", "deactivat", "ping", "update"})
    EXPECT_FALSE(takes_password(w)) << w;
  EXPECT_EQ("update", command_word("update  a b"));
  EXPECT_EQ("ping", command_word("ping"));
}

int Build(std::vector<std::string> words, std::string* out) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  char buf[kCommandTextSize];
  char err[128] = "";
  int rc = build_command(argv, buf, err);
  *out = rc >= 0 ? std::string(buf) : std::string(err);
  return rc;
}

TEST(AgentctlCommand, BuildJoinsWordsAndKeepsTheLimit) {
  std::string out;
  EXPECT_EQ(14, Build({"update", "pkg-a", "x"}, &out));
  EXPECT_EQ("update pkg-a x", out);
  EXPECT_EQ(-1, Build({}, &out));
  EXPECT_EQ(-1, Build({""}, &out));
  EXPECT_EQ(-1, Build({"update", "a\nb"}, &out));
  EXPECT_EQ(-1, Build({"update", "a\r"}, &out));
  // The longest command whose cipher text fits one receive of the agent.
  std::string arg(kCommandTextMax - 7, 'x');
  EXPECT_EQ(static_cast<int>(kCommandTextMax), Build({"update", arg}, &out));
  EXPECT_EQ(-1, Build({"update", arg + "x"}, &out));
}

TEST(AgentctlCommand, AppendArgumentStopsAtTheLimit) {
  char buf[kCommandTextSize] = "active";
  EXPECT_EQ(13, append_argument(buf, 6, "s3cret"));
  EXPECT_STREQ("active s3cret", buf);
  std::string longpw(kCommandTextMax, 'p');
  EXPECT_EQ(-1, append_argument(buf, 13, longpw.c_str()));
}

TEST(AgentctlCommand, PasswordIsTheFirstLine) {
  struct Case {
    std::string input;
    int rc;
    const char* password;
  } cases[] = {
      {"s3cret\nsecond line\n", 0, "s3cret"},
      {"s3cret\r\n", 0, "s3cret"},
      {"no line end", 0, "no line end"},
      {std::string(kPasswordMax, 'p') + "\n", 0, nullptr},
      {std::string(kPasswordMax + 1, 'p') + "\n", -1, nullptr},
      {"\n", -1, nullptr},
      {"", -1, nullptr},
      {" lead\n", -1, nullptr},
      {"trail \n", -1, nullptr},
  };
  for (Case& c : cases) {
    FILE* f = fmemopen(c.input.data(), c.input.size(), "r");
    if (c.input.empty()) f = fopen("/dev/null", "re");
    ASSERT_NE(nullptr, f);
    char pw[kPasswordSize] = "unchanged";
    char err[128] = "";
    EXPECT_EQ(c.rc, read_password(f, pw, err)) << c.input;
    if (c.rc != 0) {
      EXPECT_STRNE("", err);
    } else if (c.password != nullptr) {
      EXPECT_STREQ(c.password, pw);
    } else {
      EXPECT_EQ(kPasswordMax, std::string(pw).size());
    }
    fclose(f);
  }
}

}  // namespace
