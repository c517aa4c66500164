// What a hostile command costs the real agent's log: every piece of peer
// text in its records is cut, so the log grows by about a kilobyte per
// command however much the command carries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "log/escape.h"
#include "testing/manager.h"
#include "testing/test_support.h"

namespace ts = testing_support;
using testing_support::Manager;

namespace {

const std::string kLog = testing_support::Root() + "/var/opt/feltwig/log/escape-live-test.log";

long LogSize() {
  struct stat st {};
  return stat(kLog.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The log's size once it has stopped growing: a session's records reach
// the listener before its reply, and the file when the listener has
// written them. Waits 2 s at most.
long SettledLogSize() {
  long size = LogSize();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long now = LogSize();
    if (now == size) break;
    size = now;
  }
  return size;
}

// Bytes the log grew by while `m` sent `plain` and read its reply.
long Growth(Manager& m, const std::string& plain, std::string* reply) {
  long before = SettledLogSize();
  *reply = m.Send(plain);
  return SettledLogSize() - before;
}

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

}  // namespace

TEST(LogCut, GrowthPerHostileCommandIsBounded) {
  // The agent takes a plain command of up to 5460 bytes.
  const std::size_t kBig = 5400;
  struct Case {
    const char* label;
    bool registered;
    std::string command;  // with a one-byte payload
    std::string hostile;  // the same with kBig bytes
    const char* reply;
    int pieces;  // peer texts the records carry: received text, word, argument, script line
  } cases[] = {
      {"word of control bytes, unregistered", false, "\x1b", std::string(kBig, '\x1b'),
       "ERR not activation", 2},
      {"argument of control bytes, unregistered", false, "ping \x01",
       "ping " + std::string(kBig, '\x01'), "ERR not activation", 3},
      {"long word, registered", true, "z", std::string(kBig, 'z'), "ERR invalid command", 2},
      {"argument of control bytes, registered", true, "ping \x7f",
       "ping " + std::string(kBig, '\x7f'), "OK agent alive", 3},
      // The script's command line holds at most 520 bytes, path included.
      {"script with many words", true, "update a", "update " + Repeat("a ", 150),
       "OK update complete", 4},
  };
  for (const char* mask : {"-1", "0x1FFF"}) {
    SCOPED_TRACE(std::string("-L ") + mask);
    ts::ResetRoot();
    ts::RemoveFile(kLog);
    ts::WriteFile(std::string(kScriptDir) + "/update", "#!/bin/sh\nexit 0\n", 0755);
    int port = ts::FreePort();
    ts::Process agent = ts::StartAgent(port, {"-l", kLog, "-L", mask, "-t", "5"});
    ASSERT_GT(agent.pid, 0);
    ts::StopOnExit stop(agent);
    {
      Manager m;
      ASSERT_TRUE(m.Open(port, "127.0.0.2"));
      ASSERT_EQ("OK manager registration complete", m.Send("active pw"));
    }
    for (const Case& c : cases) {
      Manager m;
      ASSERT_TRUE(m.Open(port, c.registered ? "127.0.0.2" : "127.0.0.3")) << c.label;
      std::string reply;
      long small = Growth(m, c.command, &reply);
      ASSERT_EQ(c.reply, reply) << c.label;
      long big = Growth(m, c.hostile, &reply);
      ASSERT_EQ(c.reply, reply) << c.label;
      // Each piece adds at most its cut and mark over the one-byte payload;
      // escaped whole, the big payload alone would be 5 400 to 21 600 bytes.
      EXPECT_LE(big - small, c.pieces * static_cast<long>(kLogTextMax + kCutMarkMax)) << c.label;
      EXPECT_LT(big, 2048) << c.label;
    }
    EXPECT_EQ(0, ts::StopProcess(agent));

    std::string log = ts::ReadFile(kLog);
    for (const std::string& line : ts::Lines(log)) {
      EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
    }
    // The mark counts the text's own bytes that were left out: 64 escapes
    // fill the 256 characters.
    std::string cut_word =
        Repeat("\\x1b", 64) + "...(" + std::to_string(kBig - 64) + " more bytes)";
    EXPECT_NE(std::string::npos, log.find("command:" + cut_word + " 127.0.0.3 \n")) << mask;
  }
}
