/*
 * Tests ParseOptions through Parse, which builds an argv from strings as main receives it. The
 * cases check how numbers are read or refused, the exact message for a refusal, that a later
 * option overrides an earlier one, and which listen addresses -i keeps. The globals ParseOptions
 * writes are reset by the tests themselves.
 */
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
  // held and argv are static so the strings and pointer array outlive Parse: settings such as
  // s->user point into them until the next call replaces them.
  static std::vector<std::string> held;
  held = std::move(args);
  // getopt expects the program name in argv[0] and starts reading after it.
  held.insert(held.begin(), "agent");
  static std::vector<char*> argv;
  argv.clear();
  for (auto& a : held) argv.push_back(a.data());
  // A real argv ends in a null entry; argc counts only the strings.
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(held.size()), argv.data(), s);
}

}  // namespace

TEST(Options, TimeoutRange) {
  struct Case {
    const char* arg;
    int expected;
  } cases[] = {{"86400", 86400}, {"86401", 3600}, {"-1", 3600}, {"0", 0}, {"99999999999", 3600}};
  for (const auto& c : cases) {
    StartupSettings s;
    // command_timeout is global and changes only when -t parses, so it is reset before each case.
    command_timeout = 3600;
    EXPECT_EQ(-1, Parse({"-t", c.arg}, &s)) << c.arg;
    EXPECT_EQ(c.expected, command_timeout) << c.arg;
  }
}

TEST(Options, NumbersAreReadWholeOrRefused) {
  struct Case {
    char option;
    const char* arg;
    int expected;  // the value set, or kUsageStatus when refused
  } cases[] = {
      {'n', "0", 0},           {'n', "65535", 65535}, {'n', "4464", 4464},
      {'n', "70000", -64},     {'n', "-1", -64},      {'n', "abc", -64},
      {'n', "", -64},          {'n', "12x", -64},     {'n', "0x1F", -64},
      {'n', " 80", -64},       {'t', "abc", -64},     {'t', "12s", -64},
      {'t', "", -64},          {'t', "0x10", -64},    {'L', "8191", 8191},
      {'L', "0x1FFF", 8191},   {'L', "0X2000", 8192}, {'L', "-1", -1},
      {'L', "0xFFFFFFFF", -1}, {'L', "0", 0},         {'L', "0x", -64},
      {'L', "0x1G", -64},      {'L', "1e3", -64},     {'L', "0x100000000", -64},
      {'c', "1", 1},           {'c', "4096", 4096},   {'c', "0", -64},
      {'c', "4097", -64},      {'c', "-5", -64},      {'s', "32", 32},
      {'s', "0", -64},         {'s', "x", -64},
  };
  for (const auto& c : cases) {
    StartupSettings s;
    // log_mask is global; resetting it per case keeps an earlier case's mask from passing for this
    // one, and it is restored after the loop.
    log_mask = 0x1FFF;
    std::string option = std::string("-") + c.option;
    std::string label = option + " '" + c.arg + "'";
    testing::internal::CaptureStderr();
    int rc = Parse({option, c.arg}, &s);
    std::string err = testing::internal::GetCapturedStderr();
    // -64 marks a refused case in the table; the status expected is kUsageStatus, 64.
    if (c.expected == -64) {
      EXPECT_EQ(kUsageStatus, rc) << label;
      EXPECT_EQ("agent: invalid value '" + std::string(c.arg) + "' for " + option + "\n", err)
          << label;
      continue;
    }
    EXPECT_EQ(-1, rc) << label;
    EXPECT_EQ("", err) << label;
    // Values land in different places: -n, -c and -s in the settings, -L in the global mask.
    int got = c.option == 'n'   ? s.port
              : c.option == 'L' ? log_mask
              : c.option == 'c' ? s.max_sessions
                                : s.max_per_peer;
    EXPECT_EQ(c.expected, got) << label;
  }
  log_mask = 0x1FFF;
}

TEST(Options, LaterValueWinsAndSettingsAreKept) {
  // The repeated -t shows that the later value wins; -u "" shows that an empty user is kept as
  // given, while -U refuses one.
  StartupSettings s;
  EXPECT_EQ(-1, Parse({"-t", "5",     "-t", "7",      "-d", "-n",    "7000", "-L", "3",  "-u", "",
                       "-l", "x.log", "-F", "local3", "-P", "debug", "-c",   "9",  "-s", "2"},
                      &s));
  EXPECT_EQ(7, command_timeout);
  EXPECT_FALSE(s.daemon);
  EXPECT_EQ(7000, s.port);
  EXPECT_EQ(3, log_mask);
  EXPECT_STREQ("", s.user);
  EXPECT_STREQ("x.log", s.log_target);
  EXPECT_STREQ("local3", facility_name);
  EXPECT_STREQ("debug", priority_name);
  EXPECT_EQ(9, s.max_sessions);
  EXPECT_EQ(2, s.max_per_peer);
  // Puts the globals this test changed back to the values other tests start from.
  log_mask = 0x1FFF;
  facility_name = "user";
  priority_name = "notice";
}

TEST(Options, ListenAddressOfEitherFamilyIsKept) {
  struct Case {
    const char* arg;
    const char* name;  // as kept; "" when refused
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8::7", "2001:db8::7"},
      {"fe80::1%eth0", ""},
      {"::ffff:127.0.0.2", ""},
      {"127.0.0.0/8", ""},
  };
  for (const Case& c : cases) {
    StartupSettings s;
    testing::internal::CaptureStderr();
    int rc = Parse({"-i", c.arg}, &s);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.name[0] == '\0') {
      EXPECT_EQ(kUsageStatus, rc) << c.arg;
      EXPECT_EQ(std::string("agent: invalid value '") + c.arg + "' for -i\n", err);
      continue;
    }
    EXPECT_EQ(-1, rc) << c.arg;
    char name[kManagerNameSize];
    // address_name gives the kept address as text; "2001:DB8::7" comes back in lower case.
    ASSERT_GE(address_name(s.listen_address, name), 0) << c.arg;
    EXPECT_STREQ(c.name, name);
  }
  StartupSettings none;
  // A fresh StartupSettings has address family 0.
  EXPECT_EQ(0, none.listen_address.family);  // every local address
}
