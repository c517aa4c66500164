// The sandboxed forker and sessions under every configuration of the
// options that changes what they do: log masks and targets, users, TLS
// with and without managers' keys, closed registration, allow-lists, an
// IPv6 socket, no command time-out. In each, the whole round a manager
// makes (an unregistered peer, a registration, a registered ping, a
// maintenance script with output, a TLS session where there is TLS); the
// agent must still serve, and no sandboxed process may have been killed
// by the system-call filter. Needs root (the tests skip themselves
// otherwise).
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/paths.h"
#include "testing/manager.h"
#include "testing/test_support.h"
#include "testing/tls_certs.h"

namespace ts = testing_support;

namespace {

std::string CertDir() { return ts::Root() + "/matrix-certs"; }
std::string LogPath() { return ts::Root() + "/var/opt/feltwig/log/matrix.log"; }

// The system log of this test: a /dev of its own in a mount namespace of
// this process, whose /dev/log a thread reads.
class SystemLog {
 public:
  bool Start() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
      return false;
    struct Node {
      const char* path;
      int minor;
    };
    for (Node n : {Node{"/dev/null", 3}, {"/dev/zero", 5}, {"/dev/random", 8}, {"/dev/urandom", 9}})
      if (mknod(n.path, S_IFCHR | 0666, makedev(1, n.minor)) != 0 || chmod(n.path, 0666) != 0)
        return false;
    sink_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
    if (!sink_.ok() || bind(sink_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return false;
    chmod("/dev/log", 0666);
    reader_ = std::thread([this] {
      char buf[8192];
      while (!done_) {
        pollfd p{sink_.get(), POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        ssize_t n = recv(sink_.get(), buf, sizeof buf, 0);
        std::lock_guard<std::mutex> hold(lock_);
        if (n > 0) text_.append(buf, static_cast<size_t>(n)).append("\n");
      }
    });
    return true;
  }
  void Stop() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
  }
  std::string Take() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string t;
    t.swap(text_);
    return t;
  }

 private:
  UniqueFd sink_;
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::string text_;
};

SystemLog* system_log = nullptr;

enum class Tls { kNone, kPlain, kPins, kCas };

struct Row {
  const char* name;
  std::vector<std::string> options;
  Tls tls = Tls::kNone;
  bool syslog = false;             // -l syslog rather than -l FILE
  bool closed = false;             // -r: registrations are refused
  bool as_nobody = false;          // -u nobody: the agent's files are nobody's
  const char* peer = "127.0.0.3";  // the unregistered peer's address
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class SandboxMatrix : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    system_log = new SystemLog;
    if (!system_log->Start()) {
      delete system_log;
      system_log = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (system_log != nullptr) system_log->Stop();
    delete system_log;
    system_log = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs an agent started as root";
    ts::ResetRoot();
    ts::RemoveFile(LogPath());
    port_ = ts::FreePort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (agent_.pid > 0) ts::StopProcess(agent_);
    // The sessions' empty folder lies below: root's again for the next row.
    if (geteuid() == 0 && GetParam().as_nobody)
      (void)ts::RunProgram(
          {"/bin/chown", "-R", "0:0", std::string(kDataDir), ts::Root() + "/var/opt/feltwig/log"});
  }

  // The agent's certificate and key, a CA that signs the manager's, and
  // a pin of the manager's key, made once.
  static void MakeCertificates() {
    static bool made = false;
    if (made) return;
    ASSERT_EQ(0, ts::MakeDirs(CertDir()));
    ASSERT_EQ(0, ts::MakeCa(CertDir(), "ca"));
    ASSERT_EQ(0, ts::MakeCert(CertDir(), "ca", {"agent", {"IP:127.0.0.1"}}));
    ASSERT_EQ(0, ts::MakeCert(CertDir(), "ca", {"manager", {}}));
    made = true;
  }

  std::string TlsDir(Tls kind) {
    MakeCertificates();
    std::string d = CertDir() + (kind == Tls::kPins  ? "/pins"
                                 : kind == Tls::kCas ? "/cas"
                                                     : "/plain");
    EXPECT_EQ(0, ts::MakeDirs(d));
    EXPECT_EQ(0, ts::WriteFile(d + "/agent.crt", ts::ReadFile(CertDir() + "/agent.crt"), 0600));
    EXPECT_EQ(0, ts::WriteFile(d + "/agent.key", ts::ReadFile(CertDir() + "/agent.key"), 0600));
    if (kind == Tls::kCas) {
      EXPECT_EQ(0, ts::WriteFile(d + "/managers.crt", ts::ReadFile(CertDir() + "/ca.crt"), 0600));
    }
    if (kind == Tls::kPins) {
      auto fp = ts::RunProgram({"/bin/sh", "-c",
                                "openssl x509 -in '" + CertDir() +
                                    "/manager.crt' -pubkey -noout | openssl pkey -pubin -outform "
                                    "DER | openssl dgst -sha256 -binary | base64 | tr -d '=\\n'"});
      EXPECT_EQ(0, ts::WriteFile(d + "/managers.pins", "SHA256:" + fp.out + "\n", 0600));
    }
    return d;
  }

  // The Python manager's run of `commands` from `source`.
  ts::RunResult TlsManager(const char* source, std::vector<std::string> commands) {
    std::vector<std::string> argv = {PYTHON3_EXECUTABLE,
                                     TLS_MANAGER_SCRIPT,
                                     "--port",
                                     std::to_string(port_),
                                     "--source",
                                     source,
                                     "--ca",
                                     CertDir() + "/ca.crt",
                                     "--cert",
                                     CertDir() + "/manager.crt",
                                     "--key",
                                     CertDir() + "/manager.key"};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return ts::RunProgram(argv, "", 30);
  }

  int port_ = -1;
  ts::Process agent_;
};

TEST_P(SandboxMatrix, EveryStepIsServedAndNoSandboxedProcessIsKilled) {
  const Row& row = GetParam();
  if (row.syslog && system_log == nullptr) GTEST_SKIP() << "no system log of the test's own";
  ts::WriteFile(std::string(kScriptDir) + "/update",
                "#!/bin/sh\nfor i in 1 2 3; do echo \"line $i of $2\"; done\necho warned >&2\n",
                0755);
  // The manager with a record, enrolled on the host (also under -r).
  ASSERT_EQ(0, ts::RunProgram({ts::BinPath("agent"), "-e", "127.0.0.2"}, "pw2\n").status);
  if (row.as_nobody) {
    ASSERT_EQ(0, ts::RunProgram({"/bin/chown", "-R", "65534:65534", std::string(kDataDir),
                                 ts::Root() + "/var/opt/feltwig/log"})
                     .status);
  }
  std::vector<std::string> args = {"-l", row.syslog ? "syslog" : LogPath()};
  args.insert(args.end(), row.options.begin(), row.options.end());
  if (row.tls != Tls::kNone) {
    args.push_back("-T");
    args.push_back(TlsDir(row.tls));
  }
  if (system_log != nullptr) (void)system_log->Take();
  agent_ = ts::StartAgent(port_, args);
  ASSERT_GT(agent_.pid, 0) << ts::ReadFile(agent_.err_path);
  std::vector<pid_t> forker = ts::SandboxedChildren(agent_.pid);
  ASSERT_EQ(1u, forker.size());

  if (row.tls == Tls::kNone) {
    {
      ts::Manager stranger;
      ASSERT_TRUE(stranger.Open(port_, row.peer));
      EXPECT_EQ("ERR not activation", stranger.Send("ping"));
    }
    {
      ts::Manager newcomer;
      ASSERT_TRUE(newcomer.Open(port_, "127.0.0.4"));
      std::string reply = newcomer.Send("active pw4");
      if (row.closed)
        EXPECT_EQ(0u, reply.rfind("ERR", 0)) << reply;
      else
        EXPECT_EQ("OK manager registration complete", reply);
    }
    ts::Manager m;
    ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
    EXPECT_EQ("OK agent alive", m.Send("ping"));
    EXPECT_EQ("OK update complete", m.Send("update now"));
    // The same script, its output relayed as it comes.
    EXPECT_EQ("OK stream on", m.Send("stream"));
    ts::Streamed u = m.SendStreamed("update streamed");
    EXPECT_FALSE(u.broken);
    EXPECT_EQ("OK update complete", u.reply);
    std::string frames;
    for (const auto& f : u.frames) frames += f.second + "\n";
    EXPECT_NE(std::string::npos, frames.find("line 3 of streamed")) << frames;
    EXPECT_NE(std::string::npos, frames.find("warned")) << frames;
  } else {
    // The unregistered peer registers in the same session (Python
    // starts slowly: two runs in all).
    auto r = TlsManager("127.0.0.4", {"ping", "active pw4"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("ERR not activation\nOK manager registration complete\n", r.out);
    r = TlsManager("127.0.0.2", {"ping", "update now", "quit"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("OK agent alive\nOK update complete\n-\n", r.out);
  }

  // Still serving, with the same forker, after every session has ended.
  // (A TLS row's last session above was the registered one.)
  if (row.tls == Tls::kNone) {
    EXPECT_TRUE(ts::EmptySession(port_));
  }
  EXPECT_EQ(forker, ts::SandboxedChildren(agent_.pid));
  std::string log = row.syslog ? system_log->Take() : ts::ReadFile(LogPath());
  EXPECT_EQ(std::string::npos, log.find("system-call filter")) << log;
  EXPECT_EQ(std::string::npos, log.find("signal 31")) << log;
  // The forker's warm-up handshake works, and says nothing of failing.
  EXPECT_EQ(std::string::npos, log.find("warm-up handshake failed")) << log;
  EXPECT_EQ(0, ts::StopProcess(agent_));
  agent_.pid = -1;
  // The script's output also went to the agent's standard output, whole.
  EXPECT_NE(std::string::npos, ts::ReadFile(agent_.out_path).find("line 3 of now"))
      << ts::ReadFile(agent_.out_path);
}

const Row kRows[] = {
    {"DefaultMask", {}},
    {"MaskNone", {"-L", "0"}},
    {"MaskErrors", {"-L", "2"}},
    {"MaskCommands", {"-L", "8"}},
    {"MaskAll", {"-L", "-1"}},
    {"ErrorsClosedRegistration", {"-L", "2", "-r"}, Tls::kNone, false, true},
    {"SystemLogAll", {"-L", "-1"}, Tls::kNone, true},
    {"SystemLogErrors", {"-L", "2", "-F", "local3"}, Tls::kNone, true},
    {"AgentUserNobody", {"-u", "nobody"}, Tls::kNone, false, false, true},
    {"SessionUserDaemon", {"-U", "daemon", "-L", "-1"}},
    {"TlsNoPins", {}, Tls::kPlain},
    {"TlsPinsErrors", {"-L", "2"}, Tls::kPins},
    {"TlsCasAll", {"-L", "-1"}, Tls::kCas},
    {"TlsSystemLog", {"-L", "2"}, Tls::kPlain, true},
    {"AllowList", {"-a", "127.0.0.0/24", "-L", "2"}},
    {"Ipv6Any", {"-i", "::", "-L", "2"}, Tls::kNone, false, false, false, "::1"},
    {"NoTimeout", {"-t", "0", "-L", "2"}},
};

INSTANTIATE_TEST_SUITE_P(Options, SandboxMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
