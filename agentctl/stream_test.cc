// agentctl and the output of the agent's scripts: the real agent (as root,
// separated) on loopback ports, one host, a fleet and JSON; an agent from
// before the stream (the fake); an agentctl that stops reading.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "testing/bench_support.h"
#include "testing/fake_agent.h"
#include "testing/manager.h"
#include "testing/scripts.h"
#include "testing/test_support.h"

namespace ts = testing_support;

namespace {

const std::string kLog = testing_support::Root() + "/var/opt/feltwig/log/agentctl-stream.log";
constexpr char kMe[] = "127.0.0.41";

ts::RunResult Ctl(std::vector<std::string> args, int timeout_s = 60) {
  args.insert(args.begin(), {ts::BinPath("agentctl"), "--plain", "--source", kMe});
  return ts::RunProgram(args, "", timeout_s);
}

std::string At(int port) { return "127.0.0.1:" + std::to_string(port); }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An agent whose manager kMe is registered; scripts as each test writes.
class AgentctlStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ResetRoot();
    ts::RemoveFile(kLog);
    port_ = Start(&agent_);
  }
  void TearDown() override {
    for (ts::Process* p : {&agent_, &second_}) {
      if (p->pid > 0) {
        EXPECT_EQ(0, ts::StopProcess(*p));
      }
    }
  }

  int Start(ts::Process* agent, const std::vector<std::string>& extra = {}) {
    int port = ts::FreePort();
    std::vector<std::string> args = {"-l", kLog, "-t", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    *agent = ts::StartAgent(port, args);
    EXPECT_GT(agent->pid, 0);
    // Agents of one test share its registry: registered once is enough.
    ts::Manager m;
    EXPECT_TRUE(m.Open(port, kMe));
    std::string reply = m.Send("active pw");
    EXPECT_TRUE(reply == "OK manager registration complete" || reply == "ERR already active")
        << reply;
    return port;
  }

  static void Script(const std::string& name, const std::string& text) {
    ts::WriteFile(std::string(kScriptDir) + "/" + name, text, 0755);
  }

  int port_ = 0;
  ts::Process agent_, second_;
};

TEST_F(AgentctlStream, OneHostSeesTheLinesAsTheScriptWroteThemThenTheReply) {
  Script("scan", testing_support::kTurnsScript);
  ts::RunResult r = Ctl({At(port_), "scan"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(std::string(testing_support::kTurnsOutput) + "ERR 3 scan error\n", r.out);
  EXPECT_EQ("agentctl: " + At(port_) + ": the script exited with status 3\n", r.err);

  // --quiet: the reply alone, as before the stream; nothing asked for.
  r = Ctl({"--quiet", At(port_), "scan"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("ERR 3 scan error\n", r.out);
  EXPECT_EQ("", r.err);

  // A session shows each script's lines before the line of its reply; the
  // stream is asked for once.
  int asked = Count(ts::ReadFile(kLog), "command:stream " + std::string(kMe));
  r = ts::RunProgram({ts::BinPath("agentctl"), "--plain", "--source", kMe, "--session", At(port_)},
                     "ping\nscan\nscan x\n");
  EXPECT_EQ(std::string("ping: OK agent alive\n") + testing_support::kTurnsOutput +
                "scan: ERR 3 scan error\n" + testing_support::kTurnsOutput +
                "scan x: ERR 3 scan error\n",
            r.out);
  EXPECT_EQ(asked + 1, Count(ts::ReadFile(kLog), "command:stream " + std::string(kMe))) << r.err;
}

TEST_F(AgentctlStream, VersionPrintsTheVersion) {
  Script("version", "#!/bin/sh\necho \"agent 2.3-1 ($1)\"\n");
  ts::RunResult r = Ctl({At(port_), "version"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("agent 2.3-1 (" + std::string(kMe) + ")\nOK version complete\n", r.out);
  EXPECT_EQ("", r.err);
}

// A fleet's lines with one worker process and with several.
class AgentctlStreamFleet : public AgentctlStream, public ::testing::WithParamInterface<int> {
 protected:
  std::string Workers() const { return std::to_string(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Workers, AgentctlStreamFleet, ::testing::Values(1, 3));

TEST_P(AgentctlStreamFleet, AFleetPrefixesEveryLineWithItsHost) {
  Script("scan", testing_support::kTurnsScript);
  int second = Start(&second_);
  const std::string list = ts::Root() + "/tmp/stream-hosts";
  ASSERT_EQ(0, ts::MakeDirs(ts::Root() + "/tmp"));
  ASSERT_EQ(0, ts::WriteFile(list, At(port_) + "\n" + At(second) + "\n"));
  ts::RunResult r = Ctl({"--hosts", list, "-j", "2", "--workers", Workers(), "scan"});
  EXPECT_EQ(1, r.status) << r.err;
  for (int port : {port_, second}) {
    // Each host's lines in their order, its reply last; the hosts' lines
    // may interleave.
    std::string mine;
    for (const std::string& line : ts::Lines(r.out))
      if (line.rfind(At(port) + " ", 0) == 0) mine += line.substr(At(port).size() + 1) + "\n";
    EXPECT_EQ(std::string(testing_support::kTurnsOutput) + "ERR 3 scan error\n", mine) << r.out;
  }
  EXPECT_EQ(14, Count(r.out, "\n")) << r.out;
}

// Lines longer than what passes between the processes at once, from many
// hosts at the same time: each comes out whole, as text and as JSON.
TEST_P(AgentctlStreamFleet, LongLinesOfManyHostsStayWhole) {
  constexpr int kHosts = 6;
  // The longest line a fleet prints whole (longer ones go in parts).
  constexpr std::size_t kLine = 65535;
  Script("update", "#!/bin/bash\nfor i in 1 2; do head -c " + std::to_string(kLine) +
                       " /dev/zero | tr '\\0' x; echo; done\n");
  const std::string list = ts::Root() + "/tmp/stream-long-hosts";
  ASSERT_EQ(0, ts::MakeDirs(ts::Root() + "/tmp"));
  std::string hosts;
  for (int h = 0; h < kHosts; ++h) hosts += At(port_) + "\n";
  ASSERT_EQ(0, ts::WriteFile(list, hosts));
  const std::string line = At(port_) + " " + std::string(kLine, 'x');
  ts::RunResult r = Ctl({"--hosts", list, "-j", "6", "--workers", Workers(), "update"});
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> lines = ts::Lines(r.out);
  EXPECT_EQ(static_cast<std::size_t>(3 * kHosts), lines.size());
  int whole = 0, replies = 0;
  for (const std::string& l : lines) {
    whole += l == line;
    replies += l == At(port_) + " OK update complete";
  }
  EXPECT_EQ(2 * kHosts, whole);
  EXPECT_EQ(kHosts, replies);

  r = Ctl({"--json", "--hosts", list, "-j", "6", "--workers", Workers(), "update"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string json = ts::Root() + "/tmp/stream-long.json";
  ASSERT_EQ(0, ts::WriteFile(json, r.out));
  ts::RunResult py = ts::RunProgram(
      {"/usr/bin/env", "python3", "-c",
       "import json,sys\n"
       "lines = open(sys.argv[1]).read().split('\\n')\n"
       "assert lines[-1] == ''\n"
       "for l in lines[:-1]:\n"
       "  o = json.loads(l)\n"
       "  assert o['output'] == ('x' * int(sys.argv[2]) + '\\n') * 2, len(o['output'])\n"
       "print(len(lines) - 1)\n",
       json, std::to_string(kLine)});
  EXPECT_EQ(std::to_string(kHosts) + "\n", py.out) << py.err;
}

TEST_F(AgentctlStream, JsonHasTheOutputTheExitStatusAndTheTime) {
  Script("scan", testing_support::kTurnsScript);
  const std::string list = ts::Root() + "/tmp/stream-json-hosts";
  ASSERT_EQ(0, ts::MakeDirs(ts::Root() + "/tmp"));
  ASSERT_EQ(0, ts::WriteFile(list, At(port_) + "\n"));
  for (bool fleet : {false, true}) {
    ts::RunResult r =
        fleet ? Ctl({"--json", "--hosts", list, "scan"}) : Ctl({"--json", At(port_), "scan"});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("\"reply\":\"ERR 3 scan error\",\"error\":null,\"elapsed_ms\":"))
        << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find(",\"output\":\"out 1\\nerr 1\\nout 2\\nerr 2\\nout 3\\nerr 3\\n\","
                         "\"output_truncated\":false,\"exit_status\":3,\"script_ms\":"))
        << r.out;
    // Python's parser reads it back, the time a whole number.
    const std::string json = ts::Root() + "/tmp/stream.json";
    ASSERT_EQ(0, ts::WriteFile(json, r.out));
    ts::RunResult py =
        ts::RunProgram({"/usr/bin/env", "python3", "-c",
                        "import json,sys\n"
                        "o = json.loads(open(sys.argv[1]).read())\n"
                        "assert isinstance(o['script_ms'], int) and o['script_ms'] >= 0\n"
                        "print(o['exit_status'], o['output_truncated'], repr(o['output']))\n",
                        json});
    EXPECT_EQ("3 False 'out 1\\nerr 1\\nout 2\\nerr 2\\nout 3\\nerr 3\\n'\n", py.out) << py.err;
  }
  // Without a script there is no stream: the four fields are null or false.
  ts::RunResult r = Ctl({"--json", At(port_), "ping"});
  EXPECT_NE(std::string::npos,
            r.out.find(",\"output\":null,\"output_truncated\":false,\"exit_status\":null,"
                       "\"script_ms\":null}\n"))
      << r.out;
}

// Lines too long for one frame, bytes that are not text, scripts that end
// otherwise than by exiting: printed and said as they are.
TEST_F(AgentctlStream, WhatEveryScriptWroteAndHowItEnded) {
  struct Case {
    const char* what;
    std::string script;
    int status;
    std::string out, err;
    std::string json;  // a part of the JSON object
  } cases[] = {
      {"a line of 100 000 bytes", "head -c 100000 /dev/zero | tr '\\0' x; echo", 0,
       std::string(100000, 'x') + "\nOK update complete\n", "",
       "\"output\":\"" + std::string(100000, 'x') +
           "\\n\",\"output_truncated\":false,"
           "\"exit_status\":0,"},
      {"bytes that are not UTF-8", "printf 'caf\\303\\251 \\377\\376 \\033[2J\\n'", 0,
       "caf\xc3\xa9 \\xff\\xfe \\x1b[2J\nOK update complete\n", "",
       "\"output\":\"caf\xc3\xa9 \\ufffd\\ufffd \\u001b[2J\\n\","},
      {"killed by a signal", "echo before; kill -9 $$", 1, "before\nERR update error\n",
       "the script was killed by signal 9\n",
       "\"output\":\"before\\n\",\"output_truncated\":false,\"exit_status\":null,\"script_ms\":"},
      {"the time-out", "echo started; exec sleep 30", 2, "started\n",
       "the script timed out on the agent after 3 s\n",
       "\"status\":\"failed\",\"reply\":null,\"error\":\"the script timed out on the agent after 3 "
       "s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script("update", "#!/bin/bash\n" + c.script + "\n");
    ts::RunResult r = Ctl({At(port_), "update"});
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err.empty() ? "" : "agentctl: " + At(port_) + ": " + c.err, r.err);
    r = Ctl({"--json", At(port_), "update"});
    EXPECT_NE(std::string::npos, r.out.find(c.json)) << r.out.substr(0, 400);
  }
}

// 50 MB of output: agentctl prints it line by line without keeping it, and
// JSON keeps the first --output-limit bytes and says it cut the rest; its
// memory is what it needs for one line of output, as a run with one line
// shows. (A program's peak memory counts the test's own from before its
// exec: the runs with little output come first.)
TEST_F(AgentctlStream, FiftyMegabytesKeepAgentctlSmall) {
  Script("version", "#!/bin/sh\necho one line\n");
  ts::RunResult r = Ctl({"--json", At(port_), "version"});
  ASSERT_EQ(0, r.status) << r.err;
  long one_line_kb = r.max_rss_kb;
  r = Ctl({At(port_), "version"});
  ASSERT_EQ(0, r.status) << r.err;
  one_line_kb = std::max(one_line_kb, r.max_rss_kb);

  Script("update",
         "#!/bin/bash\nline=$(head -c 99 /dev/zero | tr '\\0' y)\n"
         "yes \"$line\" | head -c 50000000\n");
  r = Ctl({"--json", "--output-limit", "1M", At(port_), "update"}, 120);
  EXPECT_EQ(0, r.status) << r.err;
  std::size_t at = r.out.find("\"output\":\"");
  std::size_t end = r.out.find("\",\"output_truncated\":true,\"exit_status\":0,");
  ASSERT_NE(std::string::npos, at);
  ASSERT_NE(std::string::npos, end) << r.out.substr(r.out.size() - 200);
  // The first MiB of the lines, escaped: 100 bytes a line, the feed as \n.
  EXPECT_EQ((1u << 20) / 100 * 101 + (1u << 20) % 100, end - at - 10);
  // The MiB kept, its JSON form and room to spare.
  EXPECT_LT(r.max_rss_kb, one_line_kb + 6 * 1024)
      << "agentctl grew to " << r.max_rss_kb << " kB from " << one_line_kb;

  r = Ctl({At(port_), "update"}, 120);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(50000000u + sizeof "OK update complete\n" - 1, r.out.size());
  EXPECT_EQ(500000, Count(r.out, std::string(99, 'y') + "\n"));
  EXPECT_LT(r.max_rss_kb, one_line_kb + 2 * 1024)
      << "agentctl grew to " << r.max_rss_kb << " kB from " << one_line_kb;
}

TEST(AgentctlStreamOldAgent, AnAgentWithoutTheStreamIsUsedAsBefore) {
  ts::ResetRoot();
  ts::FakeAgent old({.record_peers = true});
  old.Start();
  ASSERT_GT(old.port(), 0);
  ts::RunResult r = Ctl({At(old.port()), "update"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("OK update complete\n", r.out);
  EXPECT_EQ("", r.err);
  r = Ctl({"--json", At(old.port()), "update"});
  EXPECT_NE(std::string::npos,
            r.out.find("\"reply\":\"OK update complete\",\"error\":null,\"elapsed_ms\":"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find(",\"output\":null,\"output_truncated\":false,"
                                          "\"exit_status\":null,\"script_ms\":null}\n"))
      << r.out;
  // The stream was asked for and refused, then the command sent: two
  // replies a session.
  EXPECT_EQ(4, old.replies());
}

// Resident memory of a process in kB (VmRSS), -1 when it is gone.
long Rss(pid_t pid) { return ts::ProcStatusField(pid, "VmRSS"); }

// An agentctl whose standard output nobody reads stops reading the agent:
// the session waits on its socket, the worker on the channel, the script on
// its pipe. The agent's processes keep their size meanwhile, and all goes
// on once agentctl is read again.
TEST_F(AgentctlStream, AnAgentctlThatStopsReadingKeepsTheAgentSmall) {
  Script("update",
         "#!/bin/bash\nline=$(head -c 999 /dev/zero | tr '\\0' z)\n"
         "yes \"$line\" | head -c 50000000\n");
  int out[2];
  ASSERT_EQ(0, pipe(out));
  pid_t ctl = fork();
  if (ctl == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::string bin = ts::BinPath("agentctl"), at = At(port_);
    execl(bin.c_str(), bin.c_str(), "--plain", "--source", kMe, at.c_str(), "update",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  ASSERT_GT(ctl, 0);

  // Stalled once the agent's own copy of the lines has stopped growing for
  // a second.
  auto copied = [&] {
    struct stat st {};
    return stat(agent_.out_path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  };
  std::size_t before = 0;
  int still = 0;
  for (int i = 0; i < 600 && still < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::size_t now = copied();
    still = now > 0 && now == before ? still + 1 : 0;
    before = now;
  }
  ASSERT_EQ(10, still) << "the output never stopped";
  EXPECT_LT(before, 50000000u) << "the script was not held up";
  std::vector<pid_t> agent_side = ts::LiveChildren(agent_.pid);
  for (pid_t session : ts::SessionProcesses(agent_.pid)) agent_side.push_back(session);
  agent_side.push_back(agent_.pid);
  std::vector<long> first;
  for (pid_t pid : agent_side) first.push_back(Rss(pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(before, copied()) << "output went on with nobody reading";
  for (std::size_t i = 0; i < agent_side.size(); ++i) {
    long rss = Rss(agent_side[i]);
    EXPECT_GT(first[i], 0) << agent_side[i];
    EXPECT_LT(rss, 32 * 1024) << "process " << agent_side[i];
    EXPECT_LT(rss - first[i], 256) << "process " << agent_side[i] << " grew";
  }

  // Read again: everything arrives.
  std::size_t got = 0;
  char buf[65536];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(out[0]);
  int status = 0;
  ASSERT_EQ(ctl, waitpid(ctl, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(50000000u + sizeof "OK update complete\n" - 1, got);
}

}  // namespace
