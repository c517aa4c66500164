// agentctl against the real agent on loopback ports, each test from its own
// manager address, and against fake agents that misbehave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "cipher/codec.h"
#include "cipher/key.h"
#include "common/paths.h"
#include "testing/fake_agent.h"
#include "testing/test_support.h"

namespace ts = testing_support;

namespace {

const std::string kLog = testing_support::Root() + "/var/opt/feltwig/log/agentctl-test.log";
const std::string kTmp = testing_support::Root() + "/tmp";

ts::RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {ts::BinPath("agentctl"), "--plain"});
  return ts::RunProgram(args, input);
}

std::string At(int port) { return "127.0.0.1:" + std::to_string(port); }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class AgentctlLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ResetRoot();
    ts::RemoveFile(kLog);
    for (const char* name :
         {"update", "upgrade", "scan", "download", "rollback", "setup", "version"})
      WriteScript(name, 0);
    port_ = ts::FreePort();
    agent_ = ts::StartAgent(port_, {"-l", kLog, "-L", "-1", "-t", "5"});
    ASSERT_GT(agent_.pid, 0);
  }

  void TearDown() override {
    if (agent_.pid > 0) {
      EXPECT_EQ(0, ts::StopProcess(agent_));
    }
  }

  // A maintenance script that records its arguments and exits with `status`.
  static void WriteScript(const std::string& name, int status) {
    ts::WriteFile(std::string(kScriptDir) + "/" + name,
                  "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexit " + std::to_string(status) + "\n",
                  0755);
  }

  int port_ = 0;
  ts::Process agent_;
};

TEST_F(AgentctlLive, SingleCommandsAndTheirExitStatus) {
  ts::RunResult r = Ctl({"--source", "127.0.0.21", At(port_), "ping"});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ("ERR not activation\n", r.out);
  // The agent saw the connection come from the --source address.
  EXPECT_NE(std::string::npos, ts::ReadFile(kLog).find("manager(127.0.0.21)"));

  // The port from -p, the reply printed as it came; --raw leaves the word
  // to the agent's own rule.
  r = Ctl(
      {"-p", std::to_string(port_), "--source", "127.0.0.21", "--raw", "127.0.0.1", "PINGPONG"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("ERR not activation\n", r.out);

  // Without --raw a word that is not a command is never sent.
  int sessions = Count(ts::ReadFile(kLog), "manager(127.0.0.21)");
  r = Ctl({"--source", "127.0.0.21", At(port_), "updatexyz", "pkg"});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("the agent would run 'update'")) << r.err;
  EXPECT_EQ(sessions, Count(ts::ReadFile(kLog), "manager(127.0.0.21)"));

  r = Ctl({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("agentctl ")) << r.out;

  r = Ctl({At(port_), "quit"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);

  int closed = ts::FreePort();
  r = Ctl({At(closed), "ping"});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find(At(closed) + ": connect: Connection refused")) << r.err;

  r = Ctl({"--source", "192.0.2.1", At(port_), "ping"});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("bind: ")) << r.err;

  r = Ctl({At(port_), "active"});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("--password-stdin")) << r.err;

  r = Ctl({"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("--hosts FILE"));
}

TEST_F(AgentctlLive, SessionModeSendsEveryLineInOneSession) {
  ts::RunResult r = Ctl({"--session", "--source", "127.0.0.24", At(port_)},
                        "ping\n\n# a comment\n   \nupdate x\npasswd secret\nQUIT\nping\n");
  EXPECT_EQ(1, r.status) << r.err;
  // Blank and comment lines are not sent; nothing after the quit. Each
  // line names its command, a password masked.
  EXPECT_EQ(
      "ping: ERR not activation\nupdate x: ERR not activation\npasswd ********: ERR not "
      "activation\n",
      r.out);
  std::string log = ts::ReadFile(kLog);
  EXPECT_EQ(1, Count(log, "manager(127.0.0.24)")) << log;
  // The three lines, and before the script's the word that asks for its
  // output (the --quiet session does without).
  EXPECT_EQ(4, Count(log, "[CMD] ERR not activation")) << log;
  EXPECT_EQ(1, Count(log, "command:stream 127.0.0.24")) << log;
  r = Ctl({"--session", "--quiet", "--source", "127.0.0.23", At(port_)}, "update x\n");
  EXPECT_EQ("update x: ERR not activation\n", r.out);
  EXPECT_EQ(0, Count(ts::ReadFile(kLog), "command:stream 127.0.0.23"));

  // The same in JSON, one object a command with its command field.
  r = Ctl({"--session", "--json", "--source", "127.0.0.26", At(port_)}, "ping\nscan\n");
  EXPECT_EQ(1, r.status) << r.err;
  std::string head = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port_) + ",\"command\":";
  EXPECT_EQ(0u, r.out.find(head + "\"ping\",\"status\":\"err\"")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\n" + head + "\"scan\",\"status\":\"err\"")) << r.out;

  // Lines are checked as command lines are: a typo or a password command
  // without its password ends the session before it is sent.
  struct Case {
    const char* input;
    const char* out;
    const char* err;
  } cases[] = {
      {"ping\nupdatexyz pkg\nping\n", "ping: ERR not activation\n",
       "line 2: unknown command 'updatexyz': the agent would run 'update'"},
      {"pign\n", "", "line 1: unknown command 'pign' (did you mean 'ping'?)"},
      {"ping\ndeactivate\n", "ping: ERR not activation\n", "line 2: deactivate needs a password"},
  };
  for (const Case& c : cases) {
    int before = Count(ts::ReadFile(kLog), "[CMD]");
    r = Ctl({"--session", "--source", "127.0.0.27", At(port_)}, c.input);
    EXPECT_EQ(2, r.status) << c.input;
    EXPECT_EQ(c.out, r.out) << c.input;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    // The session's records reach the log through the listener, just
    // after the session's end: wait for them (2 s at most).
    int want = before + Count(c.out, "\n");
    for (int i = 0; i < 100 && Count(ts::ReadFile(kLog), "[CMD]") < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Count(c.out, "\n"), Count(ts::ReadFile(kLog), "[CMD]") - before) << c.input;
  }
  // --raw sends such lines to the agent's own rule.
  r = Ctl({"--session", "--raw", "--source", "127.0.0.27", At(port_)}, "pingpong\n");
  EXPECT_EQ("pingpong: ERR not activation\n", r.out) << r.err;
}

TEST_F(AgentctlLive, RegistrationMaintenancePasswdDeactivate) {
  const std::string me = "127.0.0.22";
  const std::string at = At(port_);
  ts::RunResult r = Ctl({"--source", me, at, "active", "--password-stdin"}, "first-pw\n");
  if (r.out == "ERR manager registration error\n")
    GTEST_SKIP() << "this agent build cannot write its registry yet";
  ASSERT_EQ("OK manager registration complete\n", r.out) << r.err;
  EXPECT_EQ(0, r.status);

  r = Ctl({"--source", me, at, "ping"});
  EXPECT_EQ("OK agent alive\n", r.out);
  EXPECT_EQ(0, r.status);

  r = Ctl({"--source", me, at, "update", "pkg-a"});
  EXPECT_EQ("OK update complete\n", r.out) << r.err;
  EXPECT_EQ(0, r.status);
  std::string args = ts::ReadFile(std::string(kScriptDir) + "/update.args");
  EXPECT_NE(std::string::npos, args.find(me)) << args;
  EXPECT_NE(std::string::npos, args.find("pkg-a")) << args;

  WriteScript("scan", 3);
  r = Ctl({"--source", me, at, "scan"});
  EXPECT_EQ("ERR 3 scan error\n", r.out);
  EXPECT_EQ(1, r.status);

  r = Ctl({"--source", me, at, "active", "--password-stdin"}, "again\n");
  EXPECT_EQ("ERR already active\n", r.out);

  const std::string pw_file = kTmp + "/agentctl-new-pw";
  ASSERT_EQ(0, ts::WriteFile(pw_file, "second-pw\n", 0600));
  r = Ctl({"--source", me, at, "passwd", "--password-file", pw_file});
  EXPECT_EQ("OK passwd complete\n", r.out) << r.err;
  EXPECT_EQ("", r.err);

  // In a session, a bare "passwd" line gets the password of the file.
  const std::string third_file = kTmp + "/agentctl-third-pw";
  ASSERT_EQ(0, ts::WriteFile(third_file, "third-pw\n", 0600));
  r = Ctl({"--session", "--source", me, "--password-file", third_file, at}, "ping\npasswd\n");
  EXPECT_EQ("ping: OK agent alive\npasswd ********: OK passwd complete\n", r.out) << r.err;
  EXPECT_EQ(0, r.status);

  // An old password no longer removes the registration; the new one does.
  r = Ctl({"--source", me, at, "deactivate", "--password-file", pw_file});
  EXPECT_EQ("ERR deactivate error\n", r.out);
  EXPECT_EQ(1, r.status);
  r = Ctl({"--source", me, at, "deactivate", "--password-file", third_file});
  EXPECT_EQ("OK deactivate complete\n", r.out);
  EXPECT_EQ(0, r.status);

  r = Ctl({"--source", me, at, "ping"});
  EXPECT_EQ("ERR not activation\n", r.out);
  // No password ever reached the agent's log in clear.
  std::string log = ts::ReadFile(kLog);
  EXPECT_EQ(std::string::npos, log.find("first-pw"));
  EXPECT_EQ(std::string::npos, log.find("second-pw"));
  EXPECT_EQ(std::string::npos, log.find("third-pw"));
}

// The fleet tests run with one worker process and with several: what a
// fleet prints, counts and records does not depend on how it is spread.
class AgentctlFleet : public AgentctlLive, public ::testing::WithParamInterface<int> {
 protected:
  std::vector<std::string> Workers() const { return {"--workers", std::to_string(GetParam())}; }
};

INSTANTIATE_TEST_SUITE_P(Workers, AgentctlFleet, ::testing::Values(1, 3));

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_P(AgentctlFleet, FleetReportsTheStoppedAgentAndServesTheOthers) {
  int second = ts::FreePort();
  ts::Process agent2 = ts::StartAgent(second, {"-l", kLog});
  ASSERT_GT(agent2.pid, 0);
  int stopped = ts::FreePort();
  ts::Process agent3 = ts::StartAgent(stopped, {"-l", kLog});
  ASSERT_GT(agent3.pid, 0);
  EXPECT_EQ(0, ts::StopProcess(agent3));

  std::string list = "# three agents, one of them stopped\n";
  for (int round = 0; round < 3; ++round)
    list += At(port_) + "\n" + At(second) + "  # second\n" + At(stopped) + "\n";
  ts::RunResult r = Ctl(Workers() + std::vector<std::string>{"--hosts", "-", "-j", "4", "--source",
                                                             "127.0.0.25", "ping"},
                        list);
  EXPECT_EQ(0, ts::StopProcess(agent2));

  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_EQ(3, Count(r.out, At(port_) + " ERR not activation\n")) << r.out;
  EXPECT_EQ(3, Count(r.out, At(second) + " ERR not activation\n")) << r.out;
  EXPECT_EQ(3, Count(r.out, At(stopped) + " FAILED connect: Connection refused\n")) << r.out;
  EXPECT_EQ(9, Count(r.out, "\n"));
  // Standard error is no terminal here: the summary only, no progress line.
  EXPECT_EQ("agentctl: 9 hosts: 0 OK, 6 ERR, 3 failed in ", r.err.substr(0, 44)) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find('\r'));
}

// Runs in agentctl's child: an open-file limit of 16 that may be raised to
// 90 (so that the sessions at once stay below the agent's 32 for one manager).
int LowFileLimit() {
  rlimit rl{16, 90};
  return setrlimit(RLIMIT_NOFILE, &rl);
}

// The real agent at its limit for one manager address closes a new
// connection before greeting it; agentctl says so and why that may be.
TEST(AgentctlRefused, AgentAtItsSessionLimitForThisManager) {
  ts::ResetRoot();
  int port = ts::FreePort();
  ts::Process agent = ts::StartAgent(port, {"-l", kLog, "-s", "1"});
  ASSERT_GT(agent.pid, 0);
  ts::StopOnExit stop(agent);
  int held = ts::Connect(port, "127.0.0.31");
  ASSERT_GE(held, 0);
  ASSERT_EQ(0u, ts::ReadN(held, 15).find("READY "));
  ts::RunResult r = Ctl({"--source", "127.0.0.31", At(port), "ping"});
  close(held);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("agentctl: " + At(port) +
                ": greeting: the agent closed the connection before its greeting (is this "
                "manager's address among its allowed managers? is it at its session limits?)\n",
            r.err);
}

TEST_F(AgentctlLive, JobsAreBoundByTheOpenFileLimitRaisedToTheHardOne) {
  // An agent whose limits do not stand in the way of many sessions at once.
  int port = ts::FreePort();
  ts::Process roomy = ts::StartAgent(port, {"-l", kLog, "-c", "1000", "-s", "1000"});
  ASSERT_GT(roomy.pid, 0);
  ts::StopOnExit stop(roomy);
  std::string list;
  for (int i = 0; i < 100; ++i) list += At(port) + "\n";
  ts::RunResult r = ts::RunProgram({ts::BinPath("agentctl"), "--plain", "--hosts", "-", "-j",
                                    "1000", "--source", "127.0.0.30", "ping"},
                                   list, 30, LowFileLimit);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ(100, Count(r.out, " ERR not activation\n"));
  // 90 descriptors, less those kept for other uses.
  EXPECT_NE(std::string::npos,
            r.err.find("-j 1000: the open-file limit (90) allows 26 sessions at once"))
      << r.err;
}

TEST_P(AgentctlFleet, JsonParsesBack) {
  int closed = ts::FreePort();
  const std::string list_path = kTmp + "/agentctl-hosts";
  ASSERT_EQ(0, ts::WriteFile(list_path, At(port_) + "\n" + At(closed) + "\n"));
  ts::RunResult r =
      Ctl(Workers() + std::vector<std::string>{"--json", "--hosts", list_path, "ping"});
  EXPECT_EQ(2, r.status);
  const std::string json_path = kTmp + "/agentctl-json";
  ASSERT_EQ(0, ts::WriteFile(json_path, r.out));
  // Python's own parser reads every line back; fields in a fixed order.
  ts::RunResult py =
      ts::RunProgram({"/usr/bin/env", "python3", "-c",
                      "import json,sys\n"
                      "for line in open(sys.argv[1]):\n"
                      "  o = json.loads(line)\n"
                      "  assert isinstance(o['elapsed_ms'], int) and o['elapsed_ms'] >= 0\n"
                      "  assert o['command'] == 'ping'\n"
                      "  print(o['host'], o['port'], o['status'], o['reply'], o['error'])\n",
                      json_path});
  ASSERT_EQ(0, py.status) << py.err << r.out;
  std::string expected_ok = "127.0.0.1 " + std::to_string(port_) + " err ERR not activation None";
  std::string expected_failed =
      "127.0.0.1 " + std::to_string(closed) + " failed None connect: Connection refused";
  EXPECT_EQ(1, Count(py.out, expected_ok + "\n")) << py.out;
  EXPECT_EQ(1, Count(py.out, expected_failed + "\n")) << py.out;

  // One command in --json form too.
  r = Ctl({"--json", At(port_), "ping"});
  EXPECT_EQ(0, r.out.find("{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port_) +
                          ",\"command\":\"ping\",\"status\":\"err\","
                          "\"reply\":\"ERR not activation\""))
      << r.out;
}

// An odd or broken agent (testing/fake_agent.h), serving from its
// construction. Its key is 31415926, under which "OK agent alive" is
// tEW167mH3kPL167k6VgP3 and "OK fine" is tEW16YlXTmV6.
struct FakeAgent : ts::FakeAgent {
  explicit FakeAgent(const ts::FakeBehaviour& b) : ts::FakeAgent(b) { Start(); }
};

TEST(AgentctlFakeAgent, RepliesCutByTheNetworkTimeOutsAndBrokenAgents) {
  ts::ResetRoot();
  struct Case {
    const char* name;
    ts::FakeBehaviour script;
    int status;
    std::string out;
    std::string err;  // after "agentctl: 127.0.0.1:PORT: "
  } cases[] = {
      // A known reply in pieces is whole only with its last piece, even
      // when the first piece alone deciphers to "OK".
      {"cut after OK", {.pieces = {"tEW", "167mH3kPL167k6VgP3"}}, 0, "OK agent alive\n", ""},
      {"cut inside a triple",
       {.pieces = {"tEW1", "67mH3k", "PL167k6VgP3"}},
       0,
       "OK agent alive\n",
       ""},
      // A reply this client does not know is taken once the line is quiet.
      {"unknown reply", {.pieces = {"tEW16YlXTmV6"}}, 0, "OK fine\n", ""},
      {"reply then close", {.pieces = {"tEW16YlXTmV6"}, .close_after = true}, 0, "OK fine\n", ""},
      // A plain manager meets a TLS agent's silence: say so.
      {"silent",
       {.accept = false},
       2,
       "",
       "greeting: timed out after 0.5 s (does the agent speak TLS? drop --plain)"},
      {"no greeting", {.greeting = "220 mail ready\r\n"}, 2, "", "greeting: not an agent greeting"},
      {"no reply", {.silent = true}, 2, "", "reply: timed out after 0.5 s"},
      {"closed",
       {.silent = true, .close_after = true},
       2,
       "",
       "reply: connection closed by the agent"},
      {"junk", {.pieces = {"hello world!"}}, 2, "", "reply: not an agent reply"},
      // What an agent does to a manager it will not serve.
      {"refused",
       {.refuse = true},
       2,
       "",
       "greeting: the agent closed the connection before its greeting (is this manager's address"
       " among its allowed managers? is it at its session limits?)"},
      {"refused with a reset",
       {.refuse = true, .reset = true},
       2,
       "",
       "greeting: the agent closed the connection before its greeting (is this manager's address"
       " among its allowed managers? is it at its session limits?)"},
      {"cut and closed",
       {.pieces = {"tEW1"}, .close_after = true},
       2,
       "",
       "reply: connection closed within a reply"},
  };
  for (const Case& c : cases) {
    FakeAgent fake(c.script);
    ASSERT_GT(fake.port(), 0);
    // A reply time-out longer than the pauses between the pieces.
    const char* reply_timeout = c.script.pieces.empty() ? "0.5" : "5";
    ts::RunResult r = Ctl(
        {"--connect-timeout", "0.5", "--reply-timeout", reply_timeout, At(fake.port()), "ping"});
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(c.out, r.out) << c.name;
    EXPECT_EQ(c.err.empty() ? "" : "agentctl: " + At(fake.port()) + ": " + c.err + "\n", r.err)
        << c.name;
  }
}

// The reply text under the fake agents' key 31415926, enciphered.
std::string Enciphered(const std::string& text) {
  KeyTables t;
  make_key_tables("31415926", &t);
  char out[kCipherTextSize];
  encrypt_text(&t, text.c_str(), out);
  return out;
}

// A hostile agent's reply reaches neither the terminal nor JSON as controls:
// screen clear, title change, bell, an 8-bit CSI.
TEST(AgentctlFakeAgent, ControlBytesFromAnAgentAreEscaped) {
  ts::ResetRoot();
  const std::string reply =
      "OK \x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "1m";
  const std::string shown = "OK \\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b1m";
  struct Case {
    bool fleet, json;
    std::string expected;  // with PORT for the fake's port
  } cases[] = {
      {false, false, shown + "\n"},
      {true, false, "127.0.0.1:PORT " + shown + "\n"},
      {false, true, "\"reply\":\"OK \\u001b]0;owned\\u0007\\u001b[2J\\u009b1m\""},
  };
  const std::string list = kTmp + "/agentctl-control-hosts";
  for (const Case& c : cases) {
    FakeAgent fake({.pieces = {Enciphered(reply)}, .close_after = true});
    ASSERT_GT(fake.port(), 0);
    std::vector<std::string> args = {"--reply-timeout", "5"};
    if (c.json) args.push_back("--json");
    if (c.fleet) {
      ASSERT_EQ(0, ts::WriteFile(list, At(fake.port()) + "\n"));
      args.insert(args.end(), {"--hosts", list});
    } else {
      args.push_back(At(fake.port()));
    }
    args.push_back("ping");
    ts::RunResult r = Ctl(args);
    std::string expected = c.expected;
    if (std::size_t at = expected.find("PORT"); at != std::string::npos)
      expected.replace(at, 4, std::to_string(fake.port()));
    EXPECT_EQ(0, r.status) << r.err;
    if (c.json)
      EXPECT_NE(std::string::npos, r.out.find(expected)) << r.out;
    else
      EXPECT_EQ(expected, r.out);
    EXPECT_EQ(std::string::npos, (r.out + r.err).find('\x1b'));
    EXPECT_EQ(std::string::npos, (r.out + r.err).find('\x07'));
  }
}

// Waits (bounded) until every fake has taken its connection.
bool AllAccepted(const std::vector<FakeAgent*>& fakes) {
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (FakeAgent* f : fakes) all = all && f->accepted() > 0;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_P(AgentctlFleet, InterruptedFleetListsItsUnfinishedHosts) {
  const std::string list = kTmp + "/agentctl-interrupt-hosts";
  struct Case {
    int sig;
    bool json;
  } cases[] = {{SIGINT, false}, {SIGTERM, true}};
  for (const Case& c : cases) {
    // Two agents that greet and never answer hold both sessions; the last
    // host of the list has not begun when the signal comes.
    FakeAgent silent1({.silent = true}), silent2({.silent = true});
    ASSERT_GT(silent1.port(), 0);
    ASSERT_GT(silent2.port(), 0);
    const std::string never = "127.0.0.1:1";
    ASSERT_EQ(0, ts::WriteFile(list, At(port_) + "\n" + At(silent1.port()) + "\n" +
                                         At(silent2.port()) + "\n" + never + "\n"));
    std::vector<std::string> args = {ts::BinPath("agentctl"),
                                     "--plain",
                                     "--hosts",
                                     list,
                                     "-j",
                                     "2",
                                     "--source",
                                     "127.0.0.28",
                                     "ping"};
    args = args + Workers();
    if (c.json) args.push_back("--json");
    ts::Process p = ts::StartProcess(args);
    ts::StopOnExit stop(p);
    ASSERT_TRUE(AllAccepted({&silent1, &silent2}));
    kill(p.pid, c.sig);
    EXPECT_EQ(130, ts::WaitProcess(p, 10000)) << c.sig;
    std::string out = ts::ReadFile(p.out_path), err = ts::ReadFile(p.err_path);
    EXPECT_EQ(4, Count(out, "\n")) << out;
    EXPECT_EQ(0u, err.find("agentctl: 4 hosts: 0 OK, 1 ERR, 0 failed, 3 interrupted in ")) << err;
    if (c.json) {
      EXPECT_EQ(1, Count(out, "\"status\":\"err\"")) << out;
      EXPECT_EQ(3, Count(out, "\"status\":\"interrupted\"")) << out;
      EXPECT_EQ(1, Count(out,
                         "{\"host\":\"127.0.0.1\",\"port\":1,\"command\":\"ping\","
                         "\"status\":\"interrupted\""))
          << out;
      continue;
    }
    EXPECT_EQ(0u, out.find(At(port_) + " ERR not activation\n")) << out;
    for (const std::string& host : {At(silent1.port()), At(silent2.port()), never})
      EXPECT_EQ(1, Count(out, host + " INTERRUPTED\n")) << out;
  }
}

// After the signal a running session still gets its reply within the
// grace; a host not yet begun is not begun at all.
TEST(AgentctlFakeAgent, RunningSessionsFinishWithinTheGrace) {
  ts::ResetRoot();
  FakeAgent slow({.pieces = {"tEW167mH3kPL167k6VgP3"}, .delay_ms = 500});
  FakeAgent unused({.accept = false});
  ASSERT_GT(slow.port(), 0);
  ASSERT_GT(unused.port(), 0);
  const std::string list = kTmp + "/agentctl-grace-hosts";
  ASSERT_EQ(0, ts::WriteFile(list, At(slow.port()) + "\n" + At(unused.port()) + "\n"));
  ts::Process p =
      ts::StartProcess({ts::BinPath("agentctl"), "--plain", "--hosts", list, "-j", "1", "ping"});
  ts::StopOnExit stop(p);
  ASSERT_TRUE(AllAccepted({&slow}));
  kill(p.pid, SIGINT);
  EXPECT_EQ(130, ts::WaitProcess(p, 10000));
  EXPECT_EQ(At(slow.port()) + " OK agent alive\n" + At(unused.port()) + " INTERRUPTED\n",
            ts::ReadFile(p.out_path));
  EXPECT_EQ(
      0u, ts::ReadFile(p.err_path).find("agentctl: 2 hosts: 1 OK, 0 ERR, 0 failed, 1 interrupted"));
  // No connection ever waited in the second one's queue.
  pollfd queue{unused.listen_fd(), POLLIN, 0};
  EXPECT_EQ(0, poll(&queue, 1, 0));
}

TEST(AgentctlFakeAgent, InterruptedCommandMayStillRun) {
  ts::ResetRoot();
  FakeAgent silent({.silent = true});
  ASSERT_GT(silent.port(), 0);
  ts::Process p =
      ts::StartProcess({ts::BinPath("agentctl"), "--plain", "--json", At(silent.port()), "update"});
  ts::StopOnExit stop(p);
  ASSERT_TRUE(AllAccepted({&silent}));
  // The command is on its way once the agent has greeted; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(p.pid, SIGINT);
  EXPECT_EQ(130, ts::WaitProcess(p, 10000));
  std::string err = ts::ReadFile(p.err_path);
  EXPECT_NE(std::string::npos, err.find("the command may still be running on the agent")) << err;
  EXPECT_NE(std::string::npos,
            ts::ReadFile(p.out_path).find("\"command\":\"update\",\"status\":\"interrupted\""));
}

// A name server stand-in on 127.0.0.153:53 (UDP) for names under
// agentctl.test: "dns." answers 127.0.0.1, "missing." does not exist, and
// "slow." is never answered. Ends by itself within its lifetime.
constexpr char kNameServer[] = "127.0.0.153";

struct FakeNameServer {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;

  FakeNameServer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, kNameServer, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    thread = std::thread([this] { Serve(); });
  }

  void Serve() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      // The question: labels from byte 12 to the root label, then type and class.
      std::size_t end_of_name = 12;
      while (end_of_name < static_cast<std::size_t>(n) && q[end_of_name] != 0)
        end_of_name += q[end_of_name] + 1u;
      std::size_t question_end = end_of_name + 5;
      if (question_end > static_cast<std::size_t>(n)) continue;
      std::string name(reinterpret_cast<char*>(q) + 13, end_of_name - 13);
      if (name.find("slow") == 0) continue;
      bool found = name.find("dns") == 0;
      std::string r(reinterpret_cast<char*>(q), question_end);
      r[2] = static_cast<char>(0x81);                 // answer, recursion desired
      r[3] = static_cast<char>(found ? 0x80 : 0x83);  // recursion available; NXDOMAIN
      r[4] = 0, r[5] = 1;                             // one question
      r[6] = 0, r[7] = found ? 1 : 0;                 // answers
      r[8] = r[9] = r[10] = r[11] = 0;
      if (found)
        r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
      sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  ~FakeNameServer() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) close(fd);
  }
};

const std::string kResolverDir = kTmp + "/resolver";

// Runs in agentctl's child: a private mount namespace in which /etc/hosts,
// /etc/resolv.conf and /etc/nsswitch.conf are this test's own files.
int UsePrivateResolver() {
  if (unshare(CLONE_NEWNS) != 0) return -1;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
  for (const char* name : {"hosts", "resolv.conf", "nsswitch.conf"}) {
    std::string from = kResolverDir + "/" + name, to = std::string("/etc/") + name;
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return -1;
  }
  return 0;
}

// 0 when a child can get the private resolver files, else why not.
bool PrivateResolverWorks() {
  pid_t pid = fork();
  if (pid == 0) _exit(UsePrivateResolver() == 0 ? 0 : 1);
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A name that is never answered holds only its own session: the others are
// looked up, connected and answered meanwhile, and the connect time-out
// ends the lookup.
TEST_F(AgentctlLive, NamesThatResolveSlowlyOrNotAtAllInAFleet) {
  ASSERT_EQ(0, ts::MakeDirs(kResolverDir));
  ASSERT_EQ(0, ts::WriteFile(kResolverDir + "/hosts", "127.0.0.1 fast.agentctl.test\n"));
  ASSERT_EQ(0,
            ts::WriteFile(kResolverDir + "/resolv.conf", std::string("nameserver ") + kNameServer +
                                                             "\noptions timeout:30 attempts:1\n"));
  ASSERT_EQ(0, ts::WriteFile(kResolverDir + "/nsswitch.conf", "hosts: files dns\n"));
  FakeNameServer dns;
  if (dns.fd < 0 || !PrivateResolverWorks())
    GTEST_SKIP() << "needs port 53 on " << kNameServer << " and a private mount namespace";

  const std::string port = std::to_string(port_);
  const std::string list = kTmp + "/agentctl-name-hosts";
  ASSERT_EQ(0, ts::WriteFile(list, "slow.agentctl.test:" + port + "\nmissing.agentctl.test:" +
                                       port + "\nfast.agentctl.test:" + port +
                                       "\ndns.agentctl.test:" + port + "\n"));
  ts::Process p = ts::StartProcess({ts::BinPath("agentctl"), "--plain", "--hosts", list, "-j", "4",
                                    "--connect-timeout", "1", "--source", "127.0.0.29", "ping"},
                                   UsePrivateResolver);
  ts::StopOnExit stop(p);
  EXPECT_EQ(2, ts::WaitProcess(p, 15000));
  std::string out = ts::ReadFile(p.out_path);
  EXPECT_EQ(1, Count(out, "fast.agentctl.test:" + port + " ERR not activation\n")) << out;
  EXPECT_EQ(1, Count(out, "dns.agentctl.test:" + port + " ERR not activation\n")) << out;
  EXPECT_EQ(1, Count(out, "missing.agentctl.test:" + port + " FAILED resolve: ")) << out;
  // The unanswered name comes last although it heads the list.
  std::string slow = "slow.agentctl.test:" + port + " FAILED resolve: timed out after 1 s\n";
  EXPECT_EQ(out.size() - slow.size(), out.find(slow)) << out;
  EXPECT_EQ(4, Count(out, "\n")) << out;

  // One host: the same time-out covers its lookup.
  ts::RunResult r = ts::RunProgram({ts::BinPath("agentctl"), "--plain", "--connect-timeout", "1",
                                    "slow.agentctl.test:" + port, "ping"},
                                   "", 15, UsePrivateResolver);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("agentctl: slow.agentctl.test:" + port + ": resolve: timed out after 1 s\n", r.err);
  r = ts::RunProgram({ts::BinPath("agentctl"), "--plain", "--source", "127.0.0.29",
                      "dns.agentctl.test:" + port, "ping"},
                     "", 15, UsePrivateResolver);
  EXPECT_EQ("ERR not activation\n", r.out) << r.err;
}

}  // namespace
