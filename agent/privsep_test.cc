// Privilege separation as an administrator can see it: the agent as root,
// its session processes without privilege, and what the privileged side
// keeps to itself. Needs root (the tests skip themselves otherwise).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/paths.h"
#include "testing/manager.h"
#include "testing/test_records.h"
#include "testing/test_support.h"
#include "testing/tls_certs.h"

namespace ts = testing_support;
using ts::Manager;

namespace {

std::string LogPath() { return ts::Root() + "/var/opt/feltwig/log/privsep.log"; }

// A field of /proc/PID/status, blanks as they are ("" when missing).
std::string StatusField(pid_t pid, const std::string& name) {
  for (const auto& line : ts::Lines(ts::ReadFile("/proc/" + std::to_string(pid) + "/status")))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

std::string RootOf(pid_t pid) {
  char buf[4096] = {};
  std::string link = "/proc/" + std::to_string(pid) + "/root";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Waits (bounded) for `n` session processes of the agent; returns them.
std::vector<pid_t> AwaitSessions(pid_t agent, size_t n) {
  std::vector<pid_t> s;
  for (int i = 0; i < 200; ++i) {
    s = ts::SessionProcesses(agent);
    if (s.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}

// True when `needle` occurs in the memory of process `pid` that it can
// write (heap, stacks, data): where a loaded key would be. Read a piece at
// a time; mappings of a gigabyte or more (a sanitizer's shadow) are no
// process's data.
bool MemoryHolds(pid_t pid, const std::string& needle) {
  std::string maps = ts::ReadFile("/proc/" + std::to_string(pid) + "/maps");
  UniqueFd mem(open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem.ok()) return false;
  constexpr unsigned long kPiece = 1 << 20, kLargest = 1ul << 30;
  std::string piece(kPiece + needle.size(), '\0');
  for (const auto& line : ts::Lines(maps)) {
    unsigned long from = 0, to = 0;
    char perms[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) != 3 || perms[1] != 'w' ||
        to - from >= kLargest)
      continue;
    // Pieces overlap by the needle's length, so that none is cut in two.
    for (unsigned long at = from; at < to; at += kPiece) {
      size_t want = static_cast<size_t>(std::min(to - at, kPiece + needle.size()));
      ssize_t n = pread(mem.get(), piece.data(), want, static_cast<off_t>(at));
      if (n > 0 && std::string_view(piece.data(), static_cast<size_t>(n)).find(needle) !=
                       std::string_view::npos)
        return true;
    }
  }
  return false;
}

// The private part of a key file as the library may hold it in memory: an
// EC key's scalar and an RSA key's private exponent big-endian and as
// little-endian words; an Ed25519 or Ed448 key's bytes as they are.
std::vector<std::string> PrivateForms(const std::string& key_file) {
  std::vector<std::string> forms;
  FILE* f = fopen(key_file.c_str(), "re");
  if (f == nullptr) return forms;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (key == nullptr) return forms;
  unsigned char raw[64];
  std::size_t raw_len = sizeof raw;
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_raw_private_key(key, raw, &raw_len) == 1) {
    forms.push_back(std::string(reinterpret_cast<char*>(raw), raw_len));
  } else if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1 ||
             EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &priv) == 1) {
    std::string be(static_cast<std::size_t>(BN_num_bytes(priv)), '\0');
    BN_bn2bin(priv, reinterpret_cast<unsigned char*>(be.data()));
    forms.push_back(be);
    forms.push_back(std::string(be.rbegin(), be.rend()));
  }
  BN_free(priv);
  EVP_PKEY_free(key);
  return forms;
}

// The agent's live session forker other than `other` (0: any), waited for
// (bounded): of its children, the one that runs as the sessions' user
// (the forker source stays root). 0 when none came.
pid_t AwaitForker(pid_t agent, pid_t other) {
  for (int i = 0; i < 300; ++i) {
    for (pid_t c : ts::LiveChildren(agent))
      if (c != other && StatusField(c, "Uid").rfind("\t65534", 0) == 0) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

class Privsep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "privilege separation needs an agent started as root";
    ts::ResetRoot();
    ts::RemoveFile(LogPath());
    port_ = ts::FreePort();
  }
  void TearDown() override {
    if (agent_.pid > 0) {
      EXPECT_EQ(0, ts::StopProcess(agent_));
    }
  }
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-l", LogPath(), "-t", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = ts::StartAgent(port_, args);
    ASSERT_GT(agent_.pid, 0) << ts::ReadFile(agent_.err_path);
  }
  static void WriteScript(const std::string& name, const std::string& body) {
    ts::WriteFile(std::string(kScriptDir) + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  int port_ = 0;
  ts::Process agent_;
};

}  // namespace

TEST_F(Privsep, SessionHoldsNoPrivilegeWhileListenerAndScriptsAreRoot) {
  std::string out = ts::Root() + "/tmp/update.out";
  WriteScript("update", "echo \"$(id -u) $1\" > " + out);
  Start();
  Manager reg;
  ASSERT_TRUE(reg.Open(port_, "127.0.0.2"));
  ASSERT_EQ("OK manager registration complete", reg.Send("active pw"));

  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  std::vector<pid_t> sessions = AwaitSessions(agent_.pid, 2);
  ASSERT_EQ(2u, sessions.size());
  for (pid_t s : sessions) {
    SCOPED_TRACE(s);
    EXPECT_EQ("\t65534\t65534\t65534\t65534", StatusField(s, "Uid"));
    EXPECT_EQ("\t65534\t65534\t65534\t65534", StatusField(s, "Gid"));
    EXPECT_EQ("\t0000000000000000", StatusField(s, "CapEff"));
    EXPECT_EQ("\t0000000000000000", StatusField(s, "CapPrm"));
    EXPECT_EQ("\t1", StatusField(s, "NoNewPrivs"));
    EXPECT_EQ("\t2", StatusField(s, "Seccomp"));
    EXPECT_EQ(std::string(kEmptyDir), RootOf(s));
  }
  EXPECT_EQ("\t0\t0\t0\t0", StatusField(agent_.pid, "Uid"));
  EXPECT_EQ("/", RootOf(agent_.pid));

  // The script still runs as root, with the manager's address first.
  EXPECT_EQ("OK update complete", m.Send("update"));
  EXPECT_EQ("0 127.0.0.2\n", ts::ReadFile(out));
  EXPECT_EQ(1u, ts::LinesWith(ts::ReadFile(LogPath()), "sessions run as nobody").size());
}

// For every kind of key the agent serves: the key made by agent -K (EC
// P-256), and RSA, Ed25519 and Ed448 keys.
TEST_F(Privsep, TheTlsKeyStaysWithTheListener) {
  std::string certs = ts::Root() + "/tls-kinds";
  ASSERT_EQ(0, ts::MakeDirs(certs));
  ASSERT_EQ(0, ts::MakeCa(certs, "ca"));
  for (const char* kind : {"P-256", "RSA", "ED25519", "ED448"}) {
    SCOPED_TRACE(kind);
    std::string dir = ts::Root() + "/tls-" + kind;
    if (std::string(kind) == "P-256") {
      auto made = ts::RunProgram({ts::BinPath("agent"), "-K", dir});
      ASSERT_EQ(0, made.status) << made.err;
    } else {
      ASSERT_EQ(0, ts::MakeCert(certs, "ca", {kind, {"IP:127.0.0.1"}, -1, 30, "serverAuth", kind}));
      ASSERT_EQ(0, ts::MakeDirs(dir));
      ASSERT_EQ(0, rename((certs + "/" + kind + ".crt").c_str(), (dir + "/agent.crt").c_str()));
      ASSERT_EQ(0, rename((certs + "/" + kind + ".key").c_str(), (dir + "/agent.key").c_str()));
    }
    std::vector<std::string> forms = PrivateForms(dir + "/agent.key");
    ASSERT_FALSE(forms.empty());
    if (agent_.pid > 0) {
      ASSERT_EQ(0, ts::StopProcess(agent_));
    }
    port_ = ts::FreePort();
    Start({"-T", dir});
    // A connection that never shakes hands: its session waits in the
    // handshake, its memory as the forker left it.
    UniqueFd idle(ts::Connect(port_, "127.0.0.3"));
    ASSERT_TRUE(idle.ok());
    // Ours, and perhaps the readiness probe's, still ending.
    std::vector<pid_t> sessions = AwaitSessions(agent_.pid, 1);
    ASSERT_FALSE(sessions.empty());
    // The forker, and the forker source that makes its replacements.
    std::vector<pid_t> children = ts::LiveChildren(agent_.pid);
    ASSERT_EQ(2u, children.size());
    sessions.insert(sessions.end(), children.begin(), children.end());
    // The scan finds the key where it is, which shows that it would see it.
    bool in_listener = false;
    for (const auto& f : forms) in_listener = in_listener || MemoryHolds(agent_.pid, f);
    EXPECT_TRUE(in_listener);
    for (pid_t p : sessions) {
      for (const auto& f : forms) {
        EXPECT_FALSE(MemoryHolds(p, f)) << "process " << p;
      }
    }
    // A forker made to replace a dead one, after the listener read the
    // key, has no more than the first one had.
    pid_t first = AwaitForker(agent_.pid, 0);
    ASSERT_GT(first, 0);
    ASSERT_EQ(0, kill(first, SIGKILL));
    pid_t second = AwaitForker(agent_.pid, first);
    ASSERT_GT(second, 0);
    // Once it serves, its warm-up handshake is done.
    std::string serves = "a new session forker (pid " + std::to_string(second) + ") serves";
    for (int i = 0; i < 500 && ts::LinesWith(ts::ReadFile(LogPath()), serves).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ts::LinesWith(ts::ReadFile(LogPath()), serves).empty());
    for (const auto& f : forms) EXPECT_FALSE(MemoryHolds(second, f)) << "replacement " << second;
  }
}

TEST_F(Privsep, SessionKilledDuringRegistrationsLeavesAWholeRegistry) {
  Start({"-s", "64"});
  // Rounds of sessions from five addresses, each killed right after it
  // sent its registration, at whatever point the request has reached.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 5; ++i) {
      std::string source = "127.0.0." + std::to_string(20 + i);
      Manager m;
      if (!m.Open(port_, source.c_str())) continue;
      ASSERT_EQ(0, ts::SendAll(m.fd, m.Encipher("active pw" + std::to_string(i))));
      for (pid_t s : ts::SessionProcesses(agent_.pid)) kill(s, SIGKILL);
    }
  }
  // The last workers finish; then every line is a whole record, one for
  // each manager at most, and no new file is left behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(ts::FileExists(kRegistryNewPath));
  std::vector<std::string> names;
  for (const auto& line : registry_testing::SplitLines(ts::ReadFile(kRegistryPath))) {
    std::string plain = registry_testing::PlainOf(line);
    ASSERT_NE("?", plain) << line;
    ASSERT_EQ('\n', line.back());
    names.push_back(plain.substr(0, plain.find(':')));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names.end(), std::adjacent_find(names.begin(), names.end()));
}

// A forker that dies is replaced: a session it had forked finishes its
// script and answers, the next connection is served. Forkers that keep
// dying end the agent with a record.
// The forker source is root's: only root or the system ends it. Without
// it the forker serves on; only a forker's death then ends the agent.
TEST_F(Privsep, WithoutItsForkerSourceTheAgentServesOn) {
  Start();
  pid_t forker = AwaitForker(agent_.pid, 0);
  ASSERT_GT(forker, 0);
  pid_t source = 0;
  for (pid_t c : ts::LiveChildren(agent_.pid))
    if (c != forker) source = c;
  ASSERT_GT(source, 0);
  ASSERT_EQ(0, kill(source, SIGKILL));
  for (int i = 0;
       i < 100 && ts::ReadFile(LogPath()).find("the forker source has ended") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ts::EmptySession(port_));
  ASSERT_EQ(0, kill(forker, SIGKILL));
  EXPECT_EQ(70, ts::WaitProcess(agent_, 5000));
  agent_.pid = -1;
  EXPECT_NE(std::string::npos, ts::ReadFile(LogPath()).find("the forker source has ended"));
}

TEST_F(Privsep, AKilledForkerIsReplacedUntilForkersKeepDying) {
  std::string out = ts::Root() + "/tmp/update.out";
  WriteScript("update", "sleep 1; echo ran > " + out);
  Start();
  Manager reg;
  ASSERT_TRUE(reg.Open(port_, "127.0.0.2"));
  ASSERT_EQ("OK manager registration complete", reg.Send("active pw"));
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  ASSERT_EQ(0, ts::SendAll(m.fd, m.Encipher("update")));
  for (int death = 1; death <= 5; ++death) {
    SCOPED_TRACE(death);
    pid_t forker = AwaitForker(agent_.pid, 0);
    ASSERT_GT(forker, 0);
    ASSERT_EQ(0, kill(forker, SIGKILL));
    if (death == 5) break;
    ASSERT_GT(AwaitForker(agent_.pid, forker), 0) << ts::ReadFile(LogPath());
    EXPECT_TRUE(ts::EmptySession(port_));
    if (death == 1) {
      EXPECT_EQ("OK update complete", m.ReadReply(5000));
    }
  }
  EXPECT_EQ("ran\n", ts::ReadFile(out));
  EXPECT_EQ(70, ts::WaitProcess(agent_, 5000));
  agent_.pid = -1;
  std::string log = ts::ReadFile(LogPath());
  EXPECT_EQ(4u, ts::LinesWith(log, "a new session forker").size()) << log;
  EXPECT_EQ(1u, ts::LinesWith(log, "5 session forkers died within 60 s: the agent stops").size())
      << log;
  EXPECT_FALSE(ts::LinesWith(log, "was killed by signal 9").empty()) << log;
}

// A forker stopped by a process of its user takes no hand-over: the
// listener goes on serving the open sessions, and within a second the
// forker is replaced.
TEST_F(Privsep, AStoppedForkerIsReplacedWhileOpenSessionsAreServed) {
  WriteScript("update", "exit 0");
  Start();
  Manager reg;
  ASSERT_TRUE(reg.Open(port_, "127.0.0.2"));
  ASSERT_EQ("OK manager registration complete", reg.Send("active pw"));
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  pid_t stopped = AwaitForker(agent_.pid, 0);
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(0, kill(stopped, SIGSTOP));
  UniqueFd waiting(ts::Connect(port_, "127.0.0.3"));
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ("OK update complete", m.Send("update"));
  ASSERT_GT(AwaitForker(agent_.pid, stopped), 0) << ts::ReadFile(LogPath());
  EXPECT_TRUE(ts::EmptySession(port_));
  EXPECT_EQ("OK update complete", m.Send("update"));
  std::string log = ts::ReadFile(LogPath());
  EXPECT_EQ(1u, ts::LinesWith(log, "took no connection for 1 s: it is replaced").size()) << log;
}

// The session's limit is the listener's to enforce: a session that does
// not end by its own alarm (here, one that is stopped) is killed by root
// when its limit has passed. The limit is shortened for the test.
TEST_F(Privsep, ASessionPastItsLimitIsKilledByRoot) {
  setenv("AGENT_TEST_SESSION_SECONDS", "2", 1);
  Start();
  unsetenv("AGENT_TEST_SESSION_SECONDS");
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  std::vector<pid_t> sessions = AwaitSessions(agent_.pid, 1);
  ASSERT_EQ(1u, sessions.size());
  ASSERT_EQ(0, kill(sessions[0], SIGSTOP));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone = kill(sessions[0], 0) != 0;
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(ts::PeerClosed(m.fd));
  std::string log = ts::ReadFile(LogPath());
  EXPECT_EQ(1u, ts::LinesWith(log, "outran its limit of 2 s: killed").size()) << log;
}

// Revocation reaches an open session: after its own deactivate it ends
// once it has answered; after agent -x it runs no further script.
TEST_F(Privsep, RevocationReachesAnOpenSession) {
  std::string out = ts::Root() + "/tmp/update.out";
  WriteScript("update", "echo ran >> " + out);
  ts::RemoveFile(out);
  Start();
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "deactivate" : "agent -x");
    Manager reg;
    ASSERT_TRUE(reg.Open(port_, "127.0.0.2"));
    ASSERT_EQ("OK manager registration complete", reg.Send("active pw"));
    Manager m;
    ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
    ASSERT_EQ("OK update complete", m.Send("update"));
    if (own) {
      EXPECT_EQ("OK deactivate complete", m.Send("deactivate pw"));
      // Ended already, or refused on its way out.
      std::string next = m.Send("update");
      EXPECT_TRUE(next == "" || next == "ERR update error") << next;
      EXPECT_TRUE(ts::PeerClosed(m.fd));
    } else {
      auto removed = ts::RunProgram({ts::BinPath("agent"), "-x", "127.0.0.2"});
      ASSERT_EQ(0, removed.status) << removed.err;
      EXPECT_NE("OK update complete", m.Send("update"));
    }
    EXPECT_EQ("ran\n", ts::ReadFile(out));
    ts::RemoveFile(out);
  }
}

TEST_F(Privsep, AnAgentThatIsNotRootSaysSoAndSeparatesNothing) {
  std::string log = LogPath();
  ts::WriteFile(log, "", 0666);
  ASSERT_EQ(0, chown(log.c_str(), 65534, 65534));
  Start({"-u", "nobody"});
  ASSERT_TRUE(ts::EmptySession(port_));
  EXPECT_EQ("\t65534\t65534\t65534\t65534", StatusField(agent_.pid, "Uid"));
  EXPECT_EQ(1u, ts::LinesWith(ts::ReadFile(log), "the agent runs as uid 65534, not root").size())
      << ts::ReadFile(log);
}

// A sessions' user that runs other processes already is warned of, with
// their count: such a process can stop or kill the sessions.
TEST_F(Privsep, ASessionUserWithRunningProcessesIsWarnedOf) {
  ts::Process other = ts::StartProcess(
      {"/bin/sleep", "30"}, []() { return setgid(65534) == 0 && setuid(65534) == 0 ? 0 : -1; });
  ASSERT_GT(other.pid, 0);
  Start({"-U", "nobody"});
  std::string log = ts::ReadFile(LogPath());
  EXPECT_EQ(1u, ts::LinesWith(log, "warning: -U nobody: ").size()) << log;
  EXPECT_EQ(1u, ts::LinesWith(log, "processes of this user run already").size()) << log;
  kill(other.pid, SIGKILL);
  ts::WaitProcess(other, 5000);
}

TEST_F(Privsep, UnknownSessionUserEndsTheStartAsAnUnknownUserDoes) {
  auto r = ts::RunProgram(
      {ts::BinPath("agent"), "-d", "-n", std::to_string(port_), "-U", "no-such-user-here"});
  EXPECT_EQ(6, r.status);
  EXPECT_EQ("User no-such-user-here not found\n", r.err);
  r = ts::RunProgram({ts::BinPath("agent"), "-d", "-n", std::to_string(port_), "-U", "root"});
  EXPECT_EQ(14, r.status);
  EXPECT_NE(std::string::npos, r.err.find("the sessions' user must not be root")) << r.err;
}

namespace {

// What a process holds open: descriptor number -> what it points to.
std::vector<std::pair<int, std::string>> OpenFiles(pid_t pid) {
  std::vector<std::pair<int, std::string>> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096] = {};
    std::string link = dir + "/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) out.emplace_back(fd, std::string(target, static_cast<size_t>(n)));
  }
  return out;
}

}  // namespace

// The forker and a session hold nothing of root's: /dev/null as their
// standard streams (not the listener's, which a session could shut down
// or write into), no log, nothing but their sockets; and no memory shared
// with root (a page the listener reads would be a page they could forge).
TEST_F(Privsep, SandboxedProcessesHoldNothingOfRoot) {
  Start({"-L", "-1"});
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
  std::vector<pid_t> sessions = AwaitSessions(agent_.pid, 1);
  ASSERT_FALSE(sessions.empty());
  std::vector<pid_t> forker = ts::SandboxedChildren(agent_.pid);
  ASSERT_EQ(1u, forker.size());
  struct Expect {
    pid_t pid;
    size_t sockets;  // the forker's channel; a session's connection and channel
  };
  for (Expect e : {Expect{forker[0], 1}, Expect{sessions.back(), 2}}) {
    SCOPED_TRACE(e.pid);
    auto files = OpenFiles(e.pid);
    size_t sockets = 0;
    for (const auto& [fd, target] : files) {
      if (fd <= 2) {
        EXPECT_EQ("/dev/null", target) << fd;
      } else {
        EXPECT_EQ(0u, target.rfind("socket:", 0)) << fd << " " << target;
        ++sockets;
      }
    }
    EXPECT_EQ(e.sockets, sockets);
    for (const auto& line : ts::Lines(ts::ReadFile("/proc/" + std::to_string(e.pid) + "/maps"))) {
      char perms[8] = {};
      ASSERT_EQ(1, sscanf(line.c_str(), "%*s %7s", perms)) << line;
      EXPECT_NE('s', perms[3]) << line;
    }
  }
  // The session's records still carry its own pid.
  EXPECT_EQ("ERR not activation", m.Send("ping"));
  std::string mine = "-[" + std::to_string(sessions.back()) + "] Agent Starting";
  EXPECT_NE(std::string::npos, ts::ReadFile(LogPath()).find(mine)) << ts::ReadFile(LogPath());
}
