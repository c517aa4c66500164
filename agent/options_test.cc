#include "agent/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/globals.h"
#include "log/log.h"

namespace {

// Runs ParseOptions on a command line; returns its result. The settings
// point into the argument texts, as into a real argv, so the texts are kept
// until the next parse.
int Parse(std::vector<std::string> args, StartupSettings* s) {
  static std::vector<std::string> held;
  held = std::move(args);
  held.insert(held.begin(), "agent");
  static std::vector<char*> argv;
  argv.clear();
  for (auto& a : held) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(held.size()), argv.data(), s);
}

}  // namespace

TEST(Options, TimeoutRange) {
  struct Case {
    const char* arg;
    int expected;
  } cases[] = {{"86400", 86400}, {"86401", 3600}, {"-1", 3600},         {"0", 0},
               {"abc", 0},       {"12s", 12},     {"99999999999", 3600}};
  for (const auto& c : cases) {
    StartupSettings s;
    command_timeout = 3600;
    EXPECT_EQ(-1, Parse({"-t", c.arg}, &s)) << c.arg;
    EXPECT_EQ(c.expected, command_timeout) << c.arg;
  }
}

TEST(Options, LaterValueWinsAndSettingsAreKept) {
  StartupSettings s;
  EXPECT_EQ(-1, Parse({"-t", "5", "-t", "7", "-d", "-n", "70000", "-L", "3", "-u", "", "-l",
                       "x.log", "-F", "local3", "-P", "debug"},
                      &s));
  EXPECT_EQ(7, command_timeout);
  EXPECT_FALSE(s.daemon);
  EXPECT_EQ(70000, s.port);  // only its low 16 bits reach the socket
  EXPECT_EQ(3, log_mask);
  EXPECT_STREQ("", s.user);
  EXPECT_STREQ("x.log", s.log_target);
  EXPECT_STREQ("local3", facility_name);
  EXPECT_STREQ("debug", priority_name);
  log_mask = 0x1FFF;
  facility_name = "user";
  priority_name = "notice";
}

TEST(Options, NonNumericPortMeansDefault) {
  StartupSettings s;
  EXPECT_EQ(-1, Parse({"-n", "http"}, &s));
  EXPECT_EQ(0, s.port);
}
