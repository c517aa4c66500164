/*
 * Checks the command helpers against the agent's prefix rule. It covers the length limits of
 * build_command and append_argument, reading passwords from streams made with fmemopen, which
 * first words make_command accepts or refuses, and how mask_command hides passwords.
 */
#include "agentctl/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agentctl/args.h"

namespace {

// "QUITTING" counts as quit and "ACTIVEx" takes a password by the prefix rule, while "qui" and
// "activ", being shorter than the keyword, do not.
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

// Returns build_command's result and sets `out` to the built text on success or the reason on
// failure.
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
  // 6 + 1 + 5 + 1 + 1 = 14.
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
  // "active" (6) + space + "s3cret" (6) = 13.
  EXPECT_EQ(13, append_argument(buf, 6, "s3cret"));
  EXPECT_STREQ("active s3cret", buf);
  std::string longpw(kCommandTextMax, 'p');
  // 13 + 1 + kCommandTextMax is over the limit, so nothing is appended.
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
    // An empty input is read from /dev/null instead, a stream that is at its end from the start.
    if (c.input.empty()) f = fopen("/dev/null", "re");
    ASSERT_NE(nullptr, f);
    // A refused password must leave no success check on "unchanged"; only rc and a non-empty
    // reason are checked then.
    char pw[kPasswordSize] = "unchanged";
    char err[128] = "";
    EXPECT_EQ(c.rc, read_password(f, pw, err)) << c.input;
    if (c.rc != 0) {
      EXPECT_STRNE("", err);
    } else if (c.password != nullptr) {
      EXPECT_STREQ(c.password, pw);
    } else {
      // The 255-byte case is compared by length, not by text.
      EXPECT_EQ(kPasswordMax, std::string(pw).size());
    }
    fclose(f);
  }
}

// What make_command does with each first word: only the agent's command
// names (any letter case) pass unless --raw says to send the word as it is;
// a refusal names the nearest command.
TEST(AgentctlCommand, OnlyExactCommandWordsUnlessRaw) {
  struct Case {
    const char* word;
    bool raw;
    const char* sent;     // the command text, or null when refused
    const char* message;  // part of the refusal
  } cases[] = {
      {"ping", false, "ping", nullptr},
      {"UPDATE", false, "UPDATE", nullptr},
      {"Deactivate", false, nullptr, "needs a password"},
      {"quit", false, "quit", nullptr},
      {"updatexyz", false, nullptr, "the agent would run 'update'"},
      {"upgrades", false, nullptr, "the agent would run 'upgrade'"},
      {"QUITTING", false, nullptr, "the agent would run 'quit'"},
      {"updte", false, nullptr, "did you mean 'update'?"},
      {"pnig", false, nullptr, "did you mean 'ping'?"},
      {"roll", false, nullptr, "did you mean 'rollback'?"},
      {"sacn", false, nullptr, "did you mean 'scan'?"},
      {"verison", false, nullptr, "did you mean 'version'?"},
      {"x\x1b[2J", false, nullptr, "'x?[2J'"},
      {"updatexyz", true, "updatexyz", nullptr},
      {"pingpong", true, "pingpong", nullptr},
  };
  // Only `raw` and one word are set, with no password source, so "Deactivate" passes the word
  // check and is refused for its missing password.
  for (const Case& c : cases) {
    std::string word = c.word;
    char* words[] = {word.data()};
    Options opt;
    opt.raw = c.raw;
    opt.words.assign(words, words + 1);
    char out[kCommandTextSize];
    char err[256] = "";
    int rc = make_command(opt, out, err);
    if (c.sent != nullptr) {
      EXPECT_EQ(static_cast<int>(strlen(c.sent)), rc) << c.word << ": " << err;
      EXPECT_STREQ(c.sent, out) << c.word;
    } else {
      EXPECT_EQ(-1, rc) << c.word;
      // The expected message is matched as a substring of the reason.
      EXPECT_NE(nullptr, strstr(err, c.message)) << c.word << ": " << err;
    }
  }
}

TEST(AgentctlCommand, ShownCommandsHidePasswords) {
  struct Case {
    const char* line;
    const char* shown;
  } cases[] = {
      {"update pkg-a", "update pkg-a"},
      {"active secret", "active ********"},
      {"PASSWD new pass", "PASSWD ********"},
      {"deactivate", "deactivate"},
      {"ping", "ping"},
  };
  for (const Case& c : cases) {
    char out[kShownCommandSize];
    mask_command(c.line, out);
    EXPECT_STREQ(c.shown, out) << c.line;
  }
  char small[8];
  mask_command("update a-long-argument", small);
  // An 8-byte buffer keeps 7 characters and the terminator, so the line is cut to "update ".
  EXPECT_STREQ("update ", small);
}

}  // namespace
