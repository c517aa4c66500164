#include "agentctl/known.h"

#include <dirent.h>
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

// The key `host`:`port` finds in `known`: its number for Pin(), 0 for none.
int Found(const KnownAgents& known, const char* host, int port) {
  const KnownKey* k = known_find(known, host, port);
  if (k == nullptr) return 0;
  for (int n = 1; n < 256; ++n)
    if (k->pin == Pin(n)) return n;
  return -1;
}

TEST(KnownAgents, NamesOfALineAllLeadToItsKey) {
  std::string a = Text(Pin(1)), b = Text(Pin(2)), c = Text(Pin(3)), d = Text(Pin(4));
  std::string text =
      "# agents\n\n"
      "agent1.Example.com,10.77.0.1,[FD77::1]:505 " +
      a +
      "\n"
      "  agent2:5050,10.77.0.2:5050,[fd77::2]:5050\t" +
      b +
      "  \r\n"
      "fd77::3,0:0:0:0:0:ffff:10.77.0.3 " +
      c +
      "\n"
      "[fd77::4] " +
      d +
      "\n"
      // The same key again under a name listed before: harmless.
      "10.77.0.1,agent1b " +
      a + "\n";
  KnownAgents known;
  char err[256];
  ASSERT_EQ(known_parse(text, "known", &known, err), 10) << err;
  struct Case {
    const char* host;
    int port;
    int pin;
  } cases[] = {
      {"agent1.example.com", 505, 1},
      {"AGENT1.EXAMPLE.COM", 505, 1},  // a name in any letter case
      {"10.77.0.1", 505, 1},
      {"fd77::1", 505, 1},              // brackets without a port: 505
      {"fd77:0::1", 505, 1},            // an address in any of its forms
      {"agent1b", 505, 1},              //
      {"agent1.example.com", 5050, 0},  // the port is part of the name
      {"agent2", 5050, 2},              //
      {"10.77.0.2", 5050, 2},           //
      {"fd77::2", 5050, 2},             //
      {"agent2", 505, 0},               //
      {"fd77::3", 505, 3},              // bare IPv6
      {"10.77.0.3", 505, 3},            // an IPv4-mapped address is IPv4
      {"::ffff:10.77.0.3", 505, 3},     //
      {"fd77::4", 505, 4},              //
      {"agent3", 505, 0},               //
  };
  for (const Case& k : cases) EXPECT_EQ(Found(known, k.host, k.port), k.pin) << k.host;
  EXPECT_EQ(known_find(known, "agent1b", 505)->line, 7);  // its own line
}

TEST(KnownAgents, ANameUnderTwoKeysIsRefusedNamingBothLines) {
  std::string a = Text(Pin(1)), b = Text(Pin(2));
  struct Case {
    std::string text;
    std::string says;
  } cases[] = {
      {"agent1 " + a + "\n# x\nagent1:505 " + b + "\n",
       "known:1 and known:3 give agent1:505 different keys (agentctl --forget agent1:505 removes "
       "both lines)"},
      // Another name of the line, an address in another form.
      {"agent1,10.0.0.5 " + a + "\nagent9,10.0.0.5:505 " + b + "\n",
       "known:1 and known:2 give 10.0.0.5:505 different keys"},
      {"[::1]:7 " + a + "\n[0::1]:7 " + b + "\n",
       "known:1 and known:2 give [::1]:7 different keys"},
      {"AGENT1 " + a + "\nagent1 " + b + "\n", "known:1 and known:2 give agent1:505"},
  };
  for (const Case& c : cases) {
    KnownAgents known;
    char err[256];
    EXPECT_EQ(known_parse(c.text, "known", &known, err), -1) << c.text;
    EXPECT_NE(std::string(err).find(c.says), std::string::npos) << err;
  }
}

TEST(KnownAgents, LinesThatAreNotNamesAndAKeyAreRefused) {
  std::string a = Text(Pin(1));
  const std::string bad[] = {
      "127.0.0.1:5050",                           // no key
      "127.0.0.1:5050 SHA256:abc",                // not a key
      "127.0.0.1:0 " + a,                         // no port
      "127.0.0.1:5050 " + a + " extra",           // a third field
      a,                                          // a key alone
      "agent1,,agent2 " + a,                      // an empty name
      "agent1, agent2 " + a,                      // a blank in the list
      "agent1, " + a,                             //
      "[agent1]:505 " + a,                        // brackets around a name
      "[fe80::1%eth0] " + a,                      // a zone
      "fd77::1:505:x " + a,                       //
      std::string("agent1,\0\0]:5050 ", 16) + a,  // a NUL: read as an empty host
      "agent1,ag\x01ent2 " + a,                   // a control byte
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    KnownAgents known;
    char err[128];
    EXPECT_EQ(known_parse("# ok\n" + line + "\n", "f", &known, err), -1);
    EXPECT_STREQ(err, "f:2: not NAME[,NAME]... SHA256:...");
  }
}

TEST(KnownAgents, LineAgentctlWrites) {
  struct Case {
    KnownAgent a;
    std::string line;
  } cases[] = {
      {{"agent1", "", 505, Pin(1)}, "agent1"},
      {{"agent1.example.com", "10.77.0.1", 505, Pin(1)}, "agent1.example.com,10.77.0.1"},
      {{"agent1", "fd77::1", 505, Pin(1)}, "agent1,fd77::1"},
      {{"agent1", "fd77::1", 5050, Pin(1)}, "agent1:5050,[fd77::1]:5050"},
      {{"::1", "", 5050, Pin(1)}, "[::1]:5050"},
  };
  for (const Case& c : cases) {
    std::string line = known_line(c.a);
    EXPECT_EQ(line, c.line + " " + Text(Pin(1)) + "\n");
    // What agentctl writes it reads back, every name to the key.
    KnownAgents known;
    char err[128];
    ASSERT_EQ(known_parse(line, "f", &known, err), c.a.address.empty() ? 1 : 2) << err;
    EXPECT_EQ(Found(known, c.a.host.c_str(), c.a.port), 1);
    if (!c.a.address.empty()) {
      EXPECT_EQ(Found(known, c.a.address.c_str(), c.a.port), 1);
    }
  }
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
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }
  // The names in the folder, but the file and its lock: a temporary left
  // behind by a rewrite.
  std::vector<std::string> Others(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "known_agents" && n != "known_agents.lock")
        names.push_back(n);
    }
    if (d != nullptr) closedir(d);
    return names;
  }
  std::string dir_;
};

TEST_F(KnownFile, RecordMakesTheFileAndAddsTheNamesItLacks) {
  std::string path = dir_ + "/config/agentctl/known_agents";
  char err[512];
  KnownAgents none;
  EXPECT_EQ(known_read(path.c_str(), &none, err), 0);  // missing: empty

  std::vector<KnownAgent> add = {{"agent1", "10.0.0.1", 505, Pin(1)},
                                 {"10.0.0.5", "", 5050, Pin(2)}};
  ASSERT_EQ(known_record(path.c_str(), add, err), 2) << err;
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/config/agentctl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = "agent1,10.0.0.1 " + Text(Pin(1)) + "\n10.0.0.5:5050 " + Text(Pin(2)) + "\n";
  EXPECT_EQ(Read(path), first);

  // The user's own lines stay as they are, an unterminated last one too.
  // A name listed with another key keeps its line and the agent gets none;
  // with the same key, only the names not listed yet are added.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  std::ofstream(path, std::ios::app) << "# mine\nagent9 " << Text(Pin(9));
  add = {{"AGENT1", "", 505, Pin(7)},           // listed, another key
         {"agent7", "10.0.0.1", 505, Pin(7)},   // its address listed, another key
         {"agent1b", "10.0.0.1", 505, Pin(1)},  // its address listed, the same key
         {"agent1", "", 5051, Pin(3)},          // another port, another agent
         {"agent9", "", 505, Pin(9)}};          // listed as it is
  ASSERT_EQ(known_record(path.c_str(), add, err), 2) << err;
  EXPECT_EQ(Read(path), first + "# mine\nagent9 " + Text(Pin(9)) + "\nagent1b " + Text(Pin(1)) +
                            "\nagent1:5051 " + Text(Pin(3)) + "\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  KnownAgents known;
  ASSERT_EQ(known_read(path.c_str(), &known, err), 6) << err;
  EXPECT_EQ(Found(known, "agent1", 505), 1);
  EXPECT_EQ(Found(known, "agent7", 505), 0);

  // A file that gives a name two keys is not written to.
  std::string conflicting = "agent1 " + Text(Pin(1)) + "\nagent1 " + Text(Pin(2)) + "\n";
  Write(path, conflicting);
  EXPECT_EQ(known_record(path.c_str(), add, err), -1);
  EXPECT_NE(std::string(err).find(path + ":1 and " + path + ":2 give agent1:505 different keys"),
            std::string::npos)
      << err;
  EXPECT_EQ(Read(path), conflicting);
}

TEST_F(KnownFile, ForgetRemovesEveryLineThatNamesTheHostWhole) {
  std::string path = dir_ + "/known_agents";
  std::string a = Text(Pin(1)), b = Text(Pin(2)), c = Text(Pin(3));
  std::string text =
      "# my agents\n"
      "agent1.example.com,10.0.0.5 " +
      a +
      "\n"
      "agent2,10.0.0.6 " +
      b +
      "\n"
      "\n"
      "10.0.0.5:505 " +
      c +
      "\n"                         // the address again, another key
      "not a line for agentctl\n"  // left as it is
      "10.0.0.5:5050 " +
      c +
      "\n"  // another port: another agent
      "  # 10.0.0.5 " +
      a +
      "\n"
      "agent3,[fd77::5]:5050 " +
      c;  // no line end
  char err[512];
  KnownAgents refused;
  ASSERT_EQ(known_read(path.c_str(), &refused, err), 0);
  Write(path, text);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  EXPECT_EQ(known_forget(path.c_str(), "10.0.0.5", 505, err), 2) << err;
  std::string left =
      "# my agents\n"
      "agent2,10.0.0.6 " +
      b +
      "\n"
      "\n"
      "not a line for agentctl\n"
      "10.0.0.5:5050 " +
      c +
      "\n"
      "  # 10.0.0.5 " +
      a +
      "\n"
      "agent3,[fd77::5]:5050 " +
      c;
  EXPECT_EQ(Read(path), left);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
  EXPECT_TRUE(Others(dir_).empty());

  struct Case {
    const char* host;
    int port;
    int removed;
  } cases[] = {
      {"10.0.0.5", 505, 0},    // gone already
      {"AGENT2", 505, 1},      // by any of its names, in any case
      {"fd77:0::5", 5050, 1},  // an address in any form
      {"agent3", 5050, 0},     // gone with its address
      {"10.0.0.6", 505, 0},    // gone with its name
      {"10.0.0.5", 5050, 1},   //
  };
  for (const Case& k : cases)
    EXPECT_EQ(known_forget(path.c_str(), k.host, k.port, err), k.removed) << k.host << " " << err;
  EXPECT_EQ(Read(path), "# my agents\n\nnot a line for agentctl\n  # 10.0.0.5 " + a + "\n");

  // A missing file names nothing, and is not made.
  std::string missing = dir_ + "/none/known_agents";
  EXPECT_EQ(known_forget(missing.c_str(), "agent1", 505, err), 0);
  struct stat st {};
  EXPECT_NE(stat((dir_ + "/none").c_str(), &st), 0);
}

// Runs that record at once each keep every agent of theirs, and a run
// that forgets meanwhile takes away the lines of its host alone.
TEST_F(KnownFile, ConcurrentRecordsAndForgetsLoseNothing) {
  constexpr int kRuns = 6, kEach = 40;
  std::string path = dir_ + "/known_agents";
  auto name = [](int r, int j) { return "agent" + std::to_string(r) + "-" + std::to_string(j); };
  auto address = [](int r, int j) { return "10.0." + std::to_string(r) + "." + std::to_string(j); };
  char err[512];
  // The host the forgetting run takes away, listed before the runs begin.
  std::vector<KnownAgent> gone = {{"gone", "10.9.9.9", 505, Pin(99)}};
  ASSERT_EQ(known_record(path.c_str(), gone, err), 1) << err;
  pid_t pids[kRuns + 1];
  for (int r = 0; r <= kRuns; ++r) {
    pids[r] = fork();
    ASSERT_GE(pids[r], 0);
    if (pids[r] != 0) continue;
    if (r == kRuns) {
      // Forgets the host again and again while the others write.
      int removed = 0;
      for (int i = 0; i < kEach; ++i) {
        int n = known_forget(path.c_str(), "10.9.9.9", 505, err);
        if (n < 0) _exit(1);
        removed += n;
      }
      _exit(removed == 1 ? 0 : 2);
    }
    // Small batches, so that the runs take turns many times.
    for (int i = 0; i < kEach; i += 4) {
      std::vector<KnownAgent> add;
      for (int j = i; j < i + 4; ++j) add.push_back({name(r, j), address(r, j), 505, Pin(r + 1)});
      if (known_record(path.c_str(), add, err) != 4) _exit(1);
    }
    _exit(0);
  }
  for (pid_t pid : pids) {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  KnownAgents known;
  ASSERT_EQ(known_read(path.c_str(), &known, err), kRuns * kEach * 2) << err;
  for (int r = 0; r < kRuns; ++r) {
    for (int j = 0; j < kEach; ++j) {
      EXPECT_EQ(Found(known, name(r, j).c_str(), 505), r + 1);
      EXPECT_EQ(Found(known, address(r, j).c_str(), 505), r + 1);
    }
  }
  EXPECT_EQ(Found(known, "gone", 505), 0);
  EXPECT_TRUE(Others(dir_).empty());
}

}  // namespace
