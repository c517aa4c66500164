// Black-box tests of the manager session: the real agent on a loopback
// port, managers simulated from several loopback source addresses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/paths.h"
#include "testing/manager.h"
#include "testing/test_support.h"

namespace ts = testing_support;
using testing_support::Manager;

namespace {

const std::string kLog = testing_support::Root() + "/var/opt/feltwig/log/session-test.log";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ResetRoot();
    ts::RemoveFile(kLog);
    WriteScripts(0);
    port_ = ts::FreePort();
    agent_ = ts::StartAgent(port_, {"-l", kLog, "-L", "-1", "-t", "5"});
    ASSERT_GT(agent_.pid, 0);
  }

  void TearDown() override {
    EXPECT_EQ(0, ts::StopProcess(agent_));
    std::string err = ts::ReadFile(agent_.err_path);
    EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
  }

  // Maintenance scripts that record their arguments and exit with `status`.
  static void WriteScripts(int status) {
    for (const char* name :
         {"update", "upgrade", "scan", "download", "rollback", "setup", "version"}) {
      WriteScript(name, "printf '%s\\n' \"$@\" > \"$0.args\"\nexit " + std::to_string(status));
    }
  }
  static void WriteScript(const std::string& name, const std::string& body) {
    ts::WriteFile(std::string(kScriptDir) + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  void Register(const char* source, const char* password) {
    Manager m;
    ASSERT_TRUE(m.Open(port_, source));
    ASSERT_EQ("OK manager registration complete", m.Send(std::string("active ") + password));
  }

  int port_ = 0;
  ts::Process agent_;
};

}  // namespace

TEST_F(SessionTest, GreetingIsReadyKeyAndLineFeedForEveryPeer) {
  Register("127.0.0.2", "pw");
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    Manager m;
    ASSERT_TRUE(m.Open(port_, source)) << source;
    ASSERT_EQ(15u, m.greeting.size());
    EXPECT_EQ("READY ", m.greeting.substr(0, 6));
    EXPECT_EQ(std::string::npos, m.greeting.substr(6, 8).find_first_not_of("0123456789"));
    EXPECT_EQ('\n', m.greeting[14]);
  }
}

TEST_F(SessionTest, RegistrationCountsFromTheNextConnection) {
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  EXPECT_EQ("ERR not activation", m.Send("ping"));
  EXPECT_EQ("OK manager registration complete", m.Send("active secret"));
  // Still unregistered within the same session.
  EXPECT_EQ("ERR not activation", m.Send("ping"));

  Manager again;
  ASSERT_TRUE(again.Open(port_, "127.0.0.2"));
  EXPECT_EQ("OK agent alive", again.Send("ping"));
  // Another address is not registered by it.
  Manager other;
  ASSERT_TRUE(other.Open(port_, "127.0.0.3"));
  EXPECT_EQ("ERR not activation", other.Send("ping"));
}

TEST_F(SessionTest, CommandTable) {
  Register("127.0.0.2", "pw");
  WriteScript("scan", "exit 3");
  struct Case {
    bool registered;
    const char* command;
    const char* reply;
  } cases[] = {
      {false, "ping", "ERR not activation"},
      {false, "update", "ERR not activation"},
      {false, "passwd x", "ERR not activation"},
      {false, "deactivate pw", "ERR not activation"},
      {false, "bogus", "ERR not activation"},
      {true, "active pw", "ERR already active"},
      {true, "update", "OK update complete"},
      {true, "UPDATE now", "OK update complete"},
      {true, "upgrade", "OK upgrade complete"},
      {true, "scan", "ERR 3 scan error"},
      {true, "download", "OK download complete"},
      {true, "rollback", "OK rollback complete"},
      {true, "setup", "OK setup complete"},
      {true, "version", "OK version complete"},
      {true, "ping", "OK agent alive"},
      {true, "PING", "OK agent alive"},
      {true, "Ping", "OK agent alive"},
      {true, "pingpong", "OK agent alive"},
      {true, "pin", "ERR invalid command"},
      {true, "hello", "ERR invalid command"},
      {true, "deactivate wrong", "ERR deactivate error"},
  };
  for (const auto& c : cases) {
    Manager m;
    ASSERT_TRUE(m.Open(port_, c.registered ? "127.0.0.2" : "127.0.0.3"));
    EXPECT_EQ(c.reply, m.Send(c.command)) << c.command;
  }
}

TEST_F(SessionTest, ScriptGetsKeywordManagerAndArgumentWords) {
  Register("127.0.0.2", "pw");
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  EXPECT_EQ("OK update complete", m.Send("UPDATE   pkg-a pkg-b  "));
  EXPECT_EQ("127.0.0.2\npkg-a\npkg-b\n", ts::ReadFile(std::string(kScriptDir) + "/update.args"));
  EXPECT_EQ("OK update complete", m.Send("update"));
  EXPECT_EQ("127.0.0.2\n", ts::ReadFile(std::string(kScriptDir) + "/update.args"));
  // After a script the session still answers: its time limit is armed again.
  EXPECT_EQ("OK agent alive", m.Send("ping"));
}

TEST_F(SessionTest, FailingScriptsGiveTheirErrorReplies) {
  Register("127.0.0.2", "pw");
  WriteScripts(1);
  ts::RemoveFile(std::string(kScriptDir) + "/scan");
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  EXPECT_EQ("ERR update error", m.Send("update"));
  EXPECT_EQ("ERR -1 scan error", m.Send("scan"));
  EXPECT_EQ("ERR version error", m.Send("version"));
}

// Every argument reaches a root script, so a control byte in it (a line
// feed, an escape sequence) is refused before any script starts; the tab
// separates words as a blank does.
TEST_F(SessionTest, ControlByteInAScriptArgumentIsRefused) {
  Register("127.0.0.2", "pw");
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  const std::string args = std::string(kScriptDir) + "/update.args";
  for (const char* argument : {"a\nb", "\x1b]0;x\x07", "x\ry", "del\x7f"}) {
    SCOPED_TRACE(argument);
    ts::RemoveFile(args);
    EXPECT_EQ("ERR update error", m.Send(std::string("update ") + argument));
    EXPECT_FALSE(ts::FileExists(args));
  }
  EXPECT_EQ("ERR -1 scan error", m.Send("scan a\x01b"));
  EXPECT_FALSE(ts::FileExists(std::string(kScriptDir) + "/scan.args"));
  EXPECT_EQ("OK update complete", m.Send("update a\tb"));
  EXPECT_EQ("127.0.0.2\na\nb\n", ts::ReadFile(args));
  EXPECT_NE(std::string::npos,
            ts::ReadFile(kLog).find("its argument holds a control byte: a\\x0ab"));
}

// The scripts run as root: nothing of whoever started the agent reaches
// them but a fixed, standard environment.
TEST(SessionScript, ScriptsGetAFixedEnvironment) {
  ts::ResetRoot();
  const std::string out = ts::Root() + "/tmp/env";
  ts::WriteFile(std::string(kScriptDir) + "/version", "#!/bin/sh\nenv > " + out + "\n", 0755);
  int port = ts::FreePort();
  ts::Process agent =
      ts::StartProcess({"/usr/bin/env", "LD_PRELOAD=/nonexistent/preload.so", "STARTER_SECRET=42",
                        "PATH=/home/someone/bin:/usr/bin", "HOME=/home/someone",
                        ts::BinPath("agent"), "-d", "-n", std::to_string(port), "-l", kLog});
  ts::StopOnExit stop(agent);
  ASSERT_EQ(0, ts::WaitForPort(port, agent.pid, 10000)) << ts::ReadFile(agent.err_path);
  {
    Manager m;
    ASSERT_TRUE(m.Open(port, "127.0.0.2"));
    ASSERT_EQ("OK manager registration complete", m.Send("active pw"));
  }
  Manager m;
  ASSERT_TRUE(m.Open(port, "127.0.0.2"));
  EXPECT_EQ("OK version complete", m.Send("version"));
  std::vector<std::string> env = ts::Lines(ts::ReadFile(out));
  for (const char* must : {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                           "HOME=/", "LANG=C.UTF-8"})
    EXPECT_NE(env.end(), std::find(env.begin(), env.end(), must)) << must;
  for (const auto& line : env) {
    EXPECT_EQ(std::string::npos, line.find("LD_PRELOAD")) << line;
    EXPECT_EQ(std::string::npos, line.find("STARTER_SECRET")) << line;
    EXPECT_EQ(std::string::npos, line.find("someone")) << line;
  }
  EXPECT_EQ(0, ts::StopProcess(agent));
}

TEST_F(SessionTest, PasswdAndDeactivate) {
  Register("127.0.0.2", "old");
  {
    Manager m;
    ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
    EXPECT_EQ("OK passwd complete", m.Send("passwd new pass"));
    EXPECT_EQ("ERR deactivate error", m.Send("deactivate old"));
    EXPECT_EQ("OK deactivate complete", m.Send("deactivate new pass"));
    // Revoked at once: the session ends once it has answered.
    EXPECT_TRUE(ts::PeerClosed(m.fd));
  }
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  EXPECT_EQ("ERR not activation", m.Send("ping"));
}

TEST_F(SessionTest, RegistrationRefusedWhenRegistryIsFull) {
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    Register(source, "pw");
  }
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.7"));
  EXPECT_EQ("ERR manager registration error", m.Send("active pw"));
}

TEST_F(SessionTest, FramingOfReceives) {
  Register("127.0.0.2", "pw");
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  // Line ends after the cipher text change nothing.
  EXPECT_EQ("OK agent alive", m.SendRaw(m.Encipher("ping") + "\r\n"));
  // Only line ends: no reply, and the session goes on.
  EXPECT_EQ("", m.SendRaw("\r\n", 300));
  // Two commands in one receive are one cipher text: one reply.
  std::string two = m.Encipher("ping") + m.Encipher("hello");
  EXPECT_EQ("OK agent alive", m.SendRaw(two));
  EXPECT_EQ("", ts::ReadSome(m.fd, 300));
  // The reply to ping is 21 symbols and nothing more.
  ASSERT_EQ(0, ts::SendAll(m.fd, m.Encipher("ping")));
  EXPECT_EQ(m.Encipher("OK agent alive"), ts::ReadSome(m.fd));
}

TEST_F(SessionTest, QuitInAnyFormClosesWithoutReply) {
  Register("127.0.0.2", "pw");
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (const char* quit : {"quit", "QUIT", "Quitting now"}) {
      Manager m;
      ASSERT_TRUE(m.Open(port_, source));
      ASSERT_EQ(0, ts::SendAll(m.fd, m.Encipher(quit)));
      EXPECT_EQ("", ts::ReadAll(m.fd, 2000)) << quit;
    }
  }
}

TEST_F(SessionTest, BudgetOf1001ReceivesThenClosed) {
  Register("127.0.0.2", "pw");
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  int answered = 0;
  for (int i = 0; i < 1001; ++i) {
    if (m.Send("ping") != "OK agent alive") break;
    ++answered;
  }
  EXPECT_EQ(1001, answered);
  ts::SendAll(m.fd, m.Encipher("ping"));
  EXPECT_TRUE(ts::PeerClosed(m.fd));
}

TEST_F(SessionTest, TwoManagersAreServedAtOnce) {
  Register("127.0.0.2", "pw");
  Manager a, b;
  ASSERT_TRUE(a.Open(port_, "127.0.0.2"));
  ASSERT_TRUE(b.Open(port_, "127.0.0.3"));
  EXPECT_EQ("ERR not activation", b.Send("ping"));
  EXPECT_EQ("OK agent alive", a.Send("ping"));
  EXPECT_EQ("ERR not activation", b.Send("update"));
}

TEST_F(SessionTest, NoPasswordInTheLog) {
  const std::string secret = "Zq9-secret-Pw";
  {
    Manager m;
    ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
    ASSERT_EQ("OK manager registration complete", m.Send("active " + secret));
  }
  std::vector<std::string> ciphers;
  {
    Manager m;
    ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
    ciphers.push_back(m.Encipher("passwd " + secret + "2"));
    EXPECT_EQ("OK passwd complete", m.Send("passwd " + secret + "2"));
    ciphers.push_back(m.Encipher("deactivate " + secret + "2"));
    EXPECT_EQ("OK deactivate complete", m.Send("deactivate " + secret + "2"));
  }
  std::string log = ts::ReadFile(kLog);
  EXPECT_NE(std::string::npos, log.find("command:passwd 127.0.0.2 ********"));
  EXPECT_EQ(std::string::npos, log.find(secret));
  for (const auto& c : ciphers) EXPECT_EQ(std::string::npos, log.find(c));
}

TEST_F(SessionTest, BadInputEndsOrAnswersAndListenerKeepsServing) {
  Register("127.0.0.2", "pw");
  struct Case {
    const char* name;
    std::string (*make)(const Manager&);
    bool replied;
  } cases[] = {
      {"bytes outside the alphabets",
       [](const Manager&) { return std::string("\x01\x80\xff ~~~"); }, false},
      {"random bytes",
       [](const Manager&) {
         std::string s;
         unsigned x = 12345;
         for (int i = 0; i < 300; ++i) s += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
         return s;
       },
       false},
      {"one receive of 8192 bytes",
       [](const Manager& m) { return m.Encipher(std::string(5460, 'p')) + "\r\n"; }, true},
      {"more than 8192 bytes in one burst",
       [](const Manager& m) {
         std::string s = m.Encipher("ping" + std::string(5456, ' '));
         return s + s;
       },
       true},
  };
  for (const auto& c : cases) {
    Manager m;
    ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
    std::string reply = m.SendRaw(c.make(m), 2000);
    if (c.replied) {
      EXPECT_NE("", reply) << c.name;
    } else {
      EXPECT_EQ("", reply) << c.name;
      EXPECT_TRUE(ts::PeerClosed(m.fd)) << c.name;
    }
    Manager next;
    ASSERT_TRUE(next.Open(port_, "127.0.0.2")) << c.name;
    EXPECT_EQ("OK agent alive", next.Send("ping")) << c.name;
  }
}

TEST_F(SessionTest, PeerResetDuringReplyDoesNotStopTheAgent) {
  Register("127.0.0.2", "pw");
  for (int i = 0; i < 5; ++i) {
    Manager m;
    ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
    ts::SendAll(m.fd, m.Encipher("ping"));
    linger l{1, 0};  // close with a reset
    setsockopt(m.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(m.fd);
    m.fd = -1;
  }
  Manager next;
  ASSERT_TRUE(next.Open(port_, "127.0.0.2"));
  EXPECT_EQ("OK agent alive", next.Send("ping"));
}

TEST_F(SessionTest, SilentPeerIsDisconnectedAfterSixtySeconds) {
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.3"));
  EXPECT_FALSE(ts::PeerClosed(m.fd, 55000));
  EXPECT_TRUE(ts::PeerClosed(m.fd, 10000));
}

namespace {

// Connections held open from `sources` (`each` from every one), and how
// the agent met them: a greeting, or a close with nothing sent.
struct Flood {
  std::vector<int> fds;
  int greeted = 0, refused = 0;
  ~Flood() {
    for (int fd : fds) close(fd);
  }
};

void Hold(Flood& f, int port, const std::vector<std::string>& sources, int each) {
  for (const auto& source : sources)
    for (int i = 0; i < each; ++i) {
      int fd = ts::Connect(port, source.c_str());
      if (fd >= 0) f.fds.push_back(fd);
    }
  // Every connection either gets its greeting or is closed without one.
  for (int fd : f.fds) {
    std::string got = ts::ReadN(fd, 15);
    if (got.size() == 15 && got.rfind("READY ", 0) == 0) {
      ++f.greeted;
    } else if (got.empty()) {
      ++f.refused;
    }
  }
}

void RaiseOpenFileLimit() {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  rlim_t want = r.rlim_max == RLIM_INFINITY || r.rlim_max > 4096 ? 4096 : r.rlim_max;
  if (r.rlim_cur < want) {
    r.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::vector<std::string> Sources(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

std::string Ping(int port) {
  Manager m;
  if (!m.Open(port, "127.0.0.2")) return "<refused>";
  return m.Send("ping");
}

}  // namespace

// 600 connections held open against the limits: the ones over a limit are
// closed at once with no greeting, one record per limit tells of them, and
// a registered manager from another address is served while the flood
// holds (unless the total is full) and once it is gone.
TEST(SessionLimits, FloodIsRefusedAndARegisteredManagerStillServed) {
  RaiseOpenFileLimit();
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> sources;
    int each, greeted;
    const char* record;  // the refusal record's limit
    bool served_during;
  } cases[] = {
      {"one address, default limits", {}, Sources(5, 1), 600, 32, "(limit -s 32)", true},
      {"several addresses, per-peer limit",
       {"-s", "8"},
       Sources(10, 12),
       50,
       96,
       "(limit -s 8)",
       true},
      {"several addresses, total limit",
       {"-c", "100"},
       Sources(30, 20),
       30,
       100,
       "(limit -c 100)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::ResetRoot();
    ts::RemoveFile(kLog);
    int port = ts::FreePort();
    std::vector<std::string> options = {"-l", kLog};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ts::Process agent = ts::StartAgent(port, options);
    ts::StopOnExit stop(agent);
    ASSERT_GT(agent.pid, 0);
    {
      Manager m;
      ASSERT_TRUE(m.Open(port, "127.0.0.2"));
      ASSERT_EQ("OK manager registration complete", m.Send("active pw"));
    }
    {
      Flood f;
      Hold(f, port, c.sources, c.each);
      EXPECT_EQ(c.greeted, f.greeted);
      EXPECT_EQ(static_cast<int>(c.sources.size()) * c.each - c.greeted, f.refused);
      EXPECT_EQ(c.served_during ? "OK agent alive" : "<refused>", Ping(port));
      std::string log = ts::ReadFile(kLog);
      size_t records = 0;
      for (size_t at = log.find(c.record); at != std::string::npos; at = log.find(c.record, at + 1))
        ++records;
      EXPECT_EQ(1u, records) << log.substr(0, 2000);
    }
    // Sessions of the closed connections end; the manager is served again.
    std::string reply;
    for (int i = 0; i < 50 && (reply = Ping(port)) != "OK agent alive"; ++i) usleep(100000);
    EXPECT_EQ("OK agent alive", reply);
    EXPECT_EQ(0, ts::StopProcess(agent));
  }
}

// Control bytes in the command word or the argument never break a record:
// every line of the log is a record of its own.
TEST_F(SessionTest, ControlBytesFromThePeerStayInsideTheirRecord) {
  static constexpr char kNulText[] = "update x\0\n[2099/01/01 00:00:00]-[1] forged";
  const std::string kWithNul(kNulText, sizeof kNulText - 1);
  Register("127.0.0.2", "pw");
  const std::string cases[] = {
      "update x\n[2099/01/01 00:00:00]-[1] manager(6.6.6.6) is active",
      "upd\nate x",
      "update\r x",
      "ping\x1b[2J x",
      "\x1b[1Aupdate x\ry",
      kWithNul,
  };
  for (const auto& text : cases) {
    Manager m;
    ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
    m.Send(text);
  }
  EXPECT_EQ("OK agent alive", [&] {
    Manager m;
    return m.Open(port_, "127.0.0.2") ? m.Send("ping") : std::string();
  }());
  std::string log = ts::ReadFile(kLog);
  for (const std::string& line : ts::Lines(log)) {
    EXPECT_EQ(0u, line.rfind("[20", 0)) << line;
    EXPECT_NE(0u, line.rfind("[2099/", 0)) << "forged record: " << line;
    for (char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) << line;
  }
  EXPECT_NE(std::string::npos, log.find("command:update 127.0.0.2 x\\x0a[2099/01/01")) << log;
}

// A maintenance script that outruns the time-out ends its session with no
// reply, within the time-out and the grace period, and leaves no process
// behind; the manager is served again at once.
TEST(SessionTimeout, HungScriptEndsTheSessionAndNothingIsLeft) {
  const std::string pid_file = testing_support::Root() + "/tmp/hung.pid";
  struct Case {
    const char* what;
    std::string body;
    int most_seconds;
  } cases[] = {
      {"closes its output and sleeps", "echo $$ > '" + pid_file + "'; exec >&-; sleep 30", 3},
      {"child ignores SIGTERM",
       "echo $$ > '" + pid_file + "'; sh -c 'trap \"\" TERM; sleep 30' & wait", 1 + 5 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::ResetRoot();
    ts::RemoveFile(kLog);
    ts::RemoveFile(pid_file);
    ts::WriteFile(std::string(kScriptDir) + "/update", "#!/bin/sh\n" + c.body + "\n", 0755);
    int port = ts::FreePort();
    ts::Process agent = ts::StartAgent(port, {"-l", kLog, "-t", "1"});
    ts::StopOnExit stop(agent);
    ASSERT_GT(agent.pid, 0);
    {
      Manager m;
      ASSERT_TRUE(m.Open(port, "127.0.0.2"));
      ASSERT_EQ("OK manager registration complete", m.Send("active pw"));
    }
    Manager m;
    ASSERT_TRUE(m.Open(port, "127.0.0.2"));
    ASSERT_EQ(0, ts::SendAll(m.fd, m.Encipher("update")));
    // Closed in time, with no reply.
    pollfd p{m.fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, c.most_seconds * 1000)) << "the session is still open";
    char byte;
    EXPECT_EQ(0, recv(m.fd, &byte, 1, 0)) << "a reply came";
    pid_t group = atoi(ts::ReadFile(pid_file).c_str());
    ASSERT_GT(group, 0);
    bool left = kill(-group, 0) == 0;
    if (left) kill(-group, SIGKILL);
    EXPECT_FALSE(left) << "processes of the script's group are left";
    EXPECT_NE(std::string::npos, ts::ReadFile(kLog).find("timed out after 1 s"));
    EXPECT_EQ("OK agent alive", Ping(port));
    EXPECT_EQ(0, ts::StopProcess(agent));
  }
}

namespace {

// Starts the agent listening on `listen` (-i), waiting until a manager
// from `probe` can connect.
ts::Process StartListeningOn(int port, const char* listen, const char* probe) {
  ts::Process p = ts::StartProcess({ts::BinPath("agent"), "-d", "-n", std::to_string(port), "-i",
                                    listen, "-l", kLog, "-L", "-1", "-t", "5"});
  for (int i = 0; i < 500; ++i) {
    int fd = ts::Connect(port, probe);
    if (fd >= 0) {
      close(fd);
      return p;
    }
    if (ts::WaitProcess(p, 20) >= 0) break;
  }
  return p;
}

}  // namespace

// An IPv6 manager is its address as inet_ntop writes it, through every
// command; on the dual-stack socket of -i ::, an IPv4 peer is its dotted
// address, as on an IPv4 socket.
TEST(SessionIpv6, ManagersOfBothFamiliesThroughEveryCommand) {
  struct Case {
    const char* listen;
    const char* manager;  // the source, and the name it must be known by
  } cases[] = {{"::1", "::1"}, {"::", "::1"}, {"::", "127.0.0.2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " " + c.manager);
    ts::ResetRoot();
    ts::RemoveFile(kLog);
    const std::string args = std::string(kScriptDir) + "/update.args";
    ts::WriteFile(std::string(kScriptDir) + "/update",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args + "\n", 0755);
    int port = ts::FreePort();
    ts::Process agent = StartListeningOn(port, c.listen, c.manager);
    ts::StopOnExit stop(agent);
    ASSERT_GT(agent.pid, 0);
    {
      Manager m;
      ASSERT_TRUE(m.Open(port, c.manager)) << ts::ReadFile(agent.err_path);
      EXPECT_EQ("ERR not activation", m.Send("ping"));
      EXPECT_EQ("OK manager registration complete", m.Send("active pw:with:colons"));
    }
    auto listed = ts::RunProgram({ts::BinPath("agent"), "-m"});
    EXPECT_EQ(std::string(c.manager) + "\n", listed.out);
    Manager m;
    ASSERT_TRUE(m.Open(port, c.manager));
    EXPECT_EQ("OK agent alive", m.Send("ping"));
    EXPECT_EQ("OK update complete", m.Send("update pkg"));
    EXPECT_EQ(std::string(c.manager) + "\npkg\n", ts::ReadFile(args));
    EXPECT_EQ("OK passwd complete", m.Send("passwd new:pw"));
    EXPECT_EQ("ERR deactivate error", m.Send("deactivate pw:with:colons"));
    EXPECT_EQ("OK deactivate complete", m.Send("deactivate new:pw"));
    EXPECT_EQ("", ts::RunProgram({ts::BinPath("agent"), "-m"}).out);
    EXPECT_NE(std::string::npos,
              ts::ReadFile(kLog).find(std::string("[DEBUG] accept:") + c.manager + "\n"));
    EXPECT_EQ(0, ts::StopProcess(agent));
  }
}
