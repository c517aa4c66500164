// The listener as a manager meets it: a real agent on a loopback port,
// connections, signals and the records it leaves in its log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cipher/codec.h"
#include "common/config.h"
#include "common/fd.h"
#include "common/paths.h"
#include "testing/manager.h"
#include "testing/test_support.h"

using namespace testing_support;

namespace {

std::string FreshLog(const char* name) {
  std::string path = testing_support::Root() + "/var/opt/feltwig/log/" + name;
  RemoveFile(path);
  return path;
}

// Binds (with SO_REUSEADDR, as a restarted agent does) and listens on every
// local address at `port`; true when the port could be taken.
bool CanListenOn(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return fd.ok() && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
         bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd.get(), 1) == 0;
}

// The process id in a record's header "[date time]-[pid] ", or -1.
long RecordPid(const std::string& line) {
  size_t at = line.find("]-[");
  if (at == std::string::npos) return -1;
  return strtol(line.c_str() + at + 3, nullptr, 10);
}

}  // namespace

TEST(Listener, SigtermEndsWithStatusZeroAndFreesThePort) {
  ResetRoot();
  int port = FreePort();
  Process p = StartAgent(port, {"-l", FreshLog("listener-term.log")});
  StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ReadFile(p.err_path);
  ASSERT_TRUE(EmptySession(port));
  EXPECT_FALSE(CanListenOn(port));  // the check below is not vacuous
  EXPECT_EQ(0, StopProcess(p));
  EXPECT_TRUE(CanListenOn(port));
}

TEST(Listener, BurstOfConnectionsLeavesNoDefunctChild) {
  ResetRoot();
  std::string log = FreshLog("listener-burst.log");
  int port = FreePort();
  // From one address: the limit per peer is raised to let all of them in.
  Process p = StartAgent(port, {"-L", "-1", "-l", log, "-s", "256"});
  StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ReadFile(p.err_path);
  constexpr int kConnections = 200;
  // All sessions live at once, then end together: many children finish
  // within one pass of the listener, which must reap them all.
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = Connect(port);
    if (fd >= 0) fds.push_back(fd);
  }
  EXPECT_EQ(kConnections, static_cast<int>(fds.size()));
  for (int fd : fds) {
    if (ReadN(fd, 15).size() != 15) ADD_FAILURE() << "no greeting";
  }
  for (int fd : fds) close(fd);
  // Every connection is accepted and forked (the readiness probe is one
  // more), and every session ends: a slow build (sanitizers) may take a
  // while for 200 processes, so the two seconds count from the last end.
  auto sessions_done = [&] {
    return LinesWith(ReadFile(log), "[DEBUG] MainLoop:exit").size() >
               static_cast<size_t>(kConnections) &&
           SessionProcesses(p.pid).empty();
  };
  for (int i = 0; i < 300 && !sessions_done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sessions_done()) << ReadFile(p.err_path);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<pid_t> zombies = ZombieChildren(p.pid);
  std::vector<pid_t> sessions = SessionProcesses(p.pid, true);
  zombies.insert(zombies.end(), sessions.begin(), sessions.end());
  EXPECT_TRUE(zombies.empty()) << zombies.size() << " defunct children";
  EXPECT_EQ(0, StopProcess(p));
}

TEST(Listener, SessionRecordsCarryTheirOwnPidAndThePeerAddress) {
  ResetRoot();
  std::string log = FreshLog("listener-session.log");
  int port = FreePort();
  Process p = StartAgent(port, {"-L", "-1", "-l", log});
  StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ReadFile(p.err_path);
  pid_t listener = p.pid;
  ASSERT_TRUE(EmptySession(port, "127.0.0.2"));
  EXPECT_EQ(0, StopProcess(p));

  std::string text = ReadFile(log);
  std::vector<std::string> accepted = LinesWith(text, "[DEBUG] accept:127.0.0.2");
  ASSERT_EQ(1u, accepted.size()) << text;
  EXPECT_EQ(listener, RecordPid(accepted[0]));
  // The address alone, as dotted text: nothing follows it.
  EXPECT_EQ(accepted[0].size() - strlen("[DEBUG] accept:127.0.0.2"),
            accepted[0].find("[DEBUG] accept:127.0.0.2"));

  std::vector<std::string> exits = LinesWith(text, "[DEBUG] MainLoop:exit");
  ASSERT_FALSE(exits.empty()) << text;
  for (const auto& line : exits) {
    EXPECT_GT(RecordPid(line), 0) << line;
    EXPECT_NE(listener, RecordPid(line)) << line;
  }
  std::vector<std::string> start = LinesWith(text, "MainLoop start");
  ASSERT_EQ(1u, start.size());
  EXPECT_EQ(listener, RecordPid(start[0]));
}

TEST(Listener, UnopenableLogIsReportedAndTheAgentServes) {
  ResetRoot();
  std::string log = testing_support::Root() + "/var/opt/feltwig/no-such-dir/agent.log";
  int port = FreePort();
  // -L 0: with no file the records would go to the system log.
  Process p = StartAgent(port, {"-L", "0", "-l", log});
  StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ReadFile(p.err_path);
  EXPECT_TRUE(EmptySession(port));
  EXPECT_TRUE(EmptySession(port));
  EXPECT_EQ(0, StopProcess(p));
  // The open-host warning follows on the terminal, the log being unavailable.
  EXPECT_EQ(std::string("agent: log file open error(") + strerror(ENOENT) + ")\n" +
                "warning: any host that reaches port " + std::to_string(port) +
                " can register as a manager (see -a and -r)\n",
            ReadFile(p.err_path));
  EXPECT_FALSE(FileExists(log));
}

// The session's end of a connection sends each small reply at once (no
// Nagle): looked at in the session process itself, through a copy of its
// descriptor (pidfd_getfd, as root).
TEST(Listener, AcceptedConnectionSendsWithoutDelay) {
  ResetRoot();
  int port = FreePort();
  Process p = StartAgent(port, {"-l", FreshLog("listener-nodelay.log")});
  StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ReadFile(p.err_path);
  UniqueFd client(Connect(port, "127.0.0.31"));
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(ReadN(client.get(), 15).substr(0, 6), "READY ");
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);

  // The session of this connection, among any other still ending (the
  // readiness probe's).
  int found = 0;
  for (pid_t session : SessionProcesses(p.pid)) {
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, session, 0)));
    for (int fd = 0; pidfd.ok() && fd < 64; ++fd) {
      UniqueFd copy(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
      sockaddr_in peer{};
      len = sizeof peer;
      if (!copy.ok() || getpeername(copy.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
          peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr)
        continue;
      int nodelay = 0;
      len = sizeof nodelay;
      ASSERT_EQ(getsockopt(copy.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
      EXPECT_NE(nodelay, 0);
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
}

// A stopped listener leaves no session serving: those waiting for a
// command end at once; one running a script takes no further command but
// keeps the script's output flowing, sends the reply and then ends.
TEST(Listener, StopEndsIdleSessionsAndLetsARunningScriptFinish) {
  ResetRoot();
  std::string log = FreshLog("listener-stop.log");
  std::string marker = Root() + "/tmp/script-finished";
  RemoveFile(marker);
  WriteFile(std::string(kScriptDir) + "/update",
            "#!/bin/sh\nsleep 1\nseq 1 20000\necho done > " + marker + "\n", 0755);
  int port = FreePort();
  Process p = StartAgent(port, {"-l", log, "-t", "30"});
  StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ReadFile(p.err_path);
  {
    Manager m;
    ASSERT_TRUE(m.Open(port, "127.0.0.2"));
    ASSERT_EQ("OK manager registration complete", m.Send("active pw"));
  }
  Manager idle, busy;
  ASSERT_TRUE(idle.Open(port, "127.0.0.2"));
  ASSERT_TRUE(busy.Open(port, "127.0.0.2"));
  ASSERT_EQ(0, SendAll(busy.fd, busy.Encipher("update")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the script has started

  ASSERT_EQ(0, kill(p.pid, SIGTERM));
  EXPECT_EQ(0, WaitProcess(p, 2000));
  p.pid = -1;
  EXPECT_TRUE(PeerClosed(idle.fd, 1000)) << "an idle session outlived the listener";
  EXPECT_FALSE(FileExists(marker));
  // A command sent meanwhile waits for the script's reply, and then gets
  // none: the session answers nothing after the stop but its request.
  ASSERT_EQ(0, SendAll(busy.fd, busy.Encipher("ping")));
  std::string reply = ReadSome(busy.fd, 10000);
  char plain[kPlainTextSize];
  ASSERT_EQ(0, decrypt_text(&busy.tables, reply.c_str(), plain)) << reply;
  EXPECT_STREQ("OK update complete", plain);
  EXPECT_EQ("done\n", ReadFile(marker));
  EXPECT_TRUE(PeerClosed(busy.fd, 1000)) << "the session took commands after the stop";
}

namespace {

// The agent's standard output: a stream socket already shut down, as one
// that any process holding it can shut down for all.
int ShutStandardOutput() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || dup2(pair[0], STDOUT_FILENO) < 0) return -1;
  close(pair[0]);
  close(pair[1]);
  return shutdown(STDOUT_FILENO, SHUT_RDWR);
}

}  // namespace

// A worker's copy of script output to a standard output that is gone fails
// alone: the script runs to its end, every time.
TEST(Listener, AStandardOutputThatIsGoneCostsTheCopyNotTheScript) {
  ResetRoot();
  std::string log = FreshLog("listener-stdout.log");
  std::string marker = Root() + "/tmp/script-finished";
  WriteFile(std::string(kScriptDir) + "/update",
            "#!/bin/sh\nseq 1 2000\necho \"$2\" > " + marker + "\n", 0755);
  int port = FreePort();
  Process p = StartAgent(port, {"-l", log}, ShutStandardOutput);
  StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ReadFile(p.err_path);
  {
    Manager reg;
    ASSERT_TRUE(reg.Open(port, "127.0.0.2"));
    ASSERT_EQ("OK manager registration complete", reg.Send("active pw"));
  }
  Manager m;
  ASSERT_TRUE(m.Open(port, "127.0.0.2"));
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    RemoveFile(marker);
    EXPECT_EQ("OK update complete", m.Send(std::string("update ") + run));
    EXPECT_EQ(std::string(run) + "\n", ReadFile(marker));
  }
  EXPECT_EQ(0, StopProcess(p));
}
