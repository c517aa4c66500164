#include "agentctl/known.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

KeyPin Pin(int n) {
  KeyPin p{};
  p.sha256[0] = static_cast<unsigned char>(n);
  p.sha256[31] = static_cast<unsigned char>(n * 7);
  return p;
}

std::string Text(const KeyPin& p) {
  char t[kFingerprintSize];
  key_pin_text(p, t);
  return t;
}

TEST(KnownAgents, LinesPortsCommentsAndTheFirstBadLine) {
  std::string a = Text(Pin(1)), b = Text(Pin(2)), c = Text(Pin(3));
  KnownAgents known;
  char err[128];
  std::string text = "# agents\n\n127.0.0.1:5050 " + a + "\n  agent1.Example\t" + b +
                     "  \r\n127.0.0.1:5050 " + c + "\n";
  ASSERT_EQ(known_parse(text, &known, err), 2) << err;
  const KnownKey* k = known_find(known, "127.0.0.1", 5050);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->pin == Pin(1));  // the first line of a host counts
  EXPECT_EQ(k->line, 3);
  EXPECT_EQ(known_find(known, "127.0.0.1", 505), nullptr);
  // A line without a port names port 505; names match in any case.
  k = known_find(known, "AGENT1.example", 505);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->pin == Pin(2));

  // IPv6 agents, in brackets with a port, as agentctl writes them.
  KnownAgents v6;
  ASSERT_EQ(known_parse("[::1]:5050 " + a + "\n[2001:DB8::7] " + b + "\n" +
                            known_line("fe80::1:2", 7, Pin(3)),
                        &v6, err),
            3)
      << err;
  ASSERT_NE(known_find(v6, "::1", 5050), nullptr);
  ASSERT_NE(known_find(v6, "2001:db8::7", 505), nullptr);
  EXPECT_TRUE(known_find(v6, "2001:db8::7", 505)->pin == Pin(2));
  ASSERT_NE(known_find(v6, "fe80::1:2", 7), nullptr);

  const std::string bad[] = {
      "127.0.0.1:5050",                  // no key
      "127.0.0.1:5050 SHA256:abc",       // not a key
      "127.0.0.1:0 " + a,                // no port
      "127.0.0.1:5050 " + a + " extra",  // a third field
      a,                                 // a key alone
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    KnownAgents k2;
    EXPECT_EQ(known_parse("# ok\n" + line + "\n", &k2, err), -1);
    EXPECT_STREQ(err, "line 2: not HOST[:PORT] SHA256:...");
  }
}

TEST(KnownAgents, LineAgentctlWrites) {
  EXPECT_EQ(known_line("agent1", 505, Pin(1)), "agent1:505 " + Text(Pin(1)) + "\n");
  EXPECT_EQ(known_line("::1", 5050, Pin(1)), "[::1]:5050 " + Text(Pin(1)) + "\n");
}

class KnownFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = std::string(AGENT_BIN_DIR) + "/../known-test.XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    dir_ = base;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static KnownAgent Agent(const std::string& host, int port, int pin) {
    KnownAgent a;
    a.host = host;
    a.port = port;
    a.pin = Pin(pin);
    return a;
  }
  std::string dir_;
};

TEST_F(KnownFile, RecordMakesTheFileAndAddsOnlyNewAgents) {
  std::string path = dir_ + "/config/agentctl/known_agents";
  char err[512];
  KnownAgents none;
  EXPECT_EQ(known_read(path.c_str(), &none, err), 0);  // missing: empty

  std::vector<KnownAgent> add = {Agent("agent1", 505, 1), Agent("10.0.0.5", 5050, 2)};
  ASSERT_EQ(known_record(path.c_str(), add, err), 2) << err;
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/config/agentctl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = "agent1:505 " + Text(Pin(1)) + "\n10.0.0.5:5050 " + Text(Pin(2)) + "\n";
  EXPECT_EQ(Read(path), first);

  // The user's own lines stay as they are, an unterminated last one too;
  // an agent listed already keeps its line even with another key.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  std::ofstream(path, std::ios::app) << "# mine\nagent9 " << Text(Pin(9));
  add = {Agent("AGENT1", 505, 7), Agent("agent1", 5051, 3), Agent("agent9", 505, 8)};
  ASSERT_EQ(known_record(path.c_str(), add, err), 1) << err;
  EXPECT_EQ(Read(path),
            first + "# mine\nagent9 " + Text(Pin(9)) + "\nagent1:5051 " + Text(Pin(3)) + "\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  KnownAgents known;
  ASSERT_EQ(known_read(path.c_str(), &known, err), 4) << err;
  EXPECT_TRUE(known_find(known, "agent1", 505)->pin == Pin(1));
}

// Runs that record at once each keep every agent of theirs.
TEST_F(KnownFile, ConcurrentRecordsLoseNothing) {
  constexpr int kRuns = 6, kEach = 40;
  std::string path = dir_ + "/known_agents";
  pid_t pids[kRuns];
  for (int r = 0; r < kRuns; ++r) {
    pids[r] = fork();
    ASSERT_GE(pids[r], 0);
    if (pids[r] == 0) {
      // Small batches, so that the runs take turns many times.
      for (int i = 0; i < kEach; i += 4) {
        std::vector<KnownAgent> add;
        for (int j = i; j < i + 4; ++j)
          add.push_back(Agent("10.0." + std::to_string(r) + "." + std::to_string(j), 505, r));
        char err[512];
        if (known_record(path.c_str(), add, err) != 4) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  KnownAgents known;
  char err[512];
  ASSERT_EQ(known_read(path.c_str(), &known, err), kRuns * kEach) << err;
  for (int r = 0; r < kRuns; ++r) {
    const KnownKey* a = known_find(known, "10.0." + std::to_string(r) + ".39", 505);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->pin == Pin(r));
  }
}

}  // namespace
