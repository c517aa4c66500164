// agentctl over TLS against the real agent started with -T: whole sessions in
// single, --session and fleet modes, mutual TLS, and the checks that make
// a handshake fail, with certificates the test makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/paths.h"
#include "testing/test_support.h"
#include "testing/tls_certs.h"

namespace ts = testing_support;

namespace {

std::string CertDir() { return ts::Root() + "/tls"; }
std::string Cert(const std::string& name) { return CertDir() + "/" + name; }

ts::RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), ts::BinPath("agentctl"));
  return ts::RunProgram(args, input);
}

// CA "ca" signs the agent's certificate (127.0.0.1 and localhost) and the
// manager's; CA "other" signs "stranger".
class AgentctlTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ResetRoot();
    ASSERT_EQ(ts::MakeDirs(CertDir() + "/agent"), 0);
    ASSERT_EQ(ts::MakeCa(CertDir(), "ca"), 0);
    ASSERT_EQ(ts::MakeCa(CertDir(), "other"), 0);
    ASSERT_EQ(ts::MakeCert(CertDir(), "ca", {"agent", {"DNS:localhost", "IP:127.0.0.1"}}), 0);
    ASSERT_EQ(ts::MakeCert(CertDir(), "ca", {"manager", {}}), 0);
    ASSERT_EQ(ts::MakeCert(CertDir(), "other", {"stranger", {}}), 0);
    for (auto [from, to] : {std::pair{"agent.crt", "agent.crt"},
                            {"agent.key", "agent.key"},
                            {"ca.crt", "managers.crt"}})
      ASSERT_EQ(ts::WriteFile(Cert("agent/") + to, ts::ReadFile(Cert(from)), 0600), 0);
    port_ = ts::FreePort();
    agent_ = ts::StartAgent(port_, {"-l", ts::Root() + "/var/opt/feltwig/log/agentctl-tls.log",
                                    "-T", CertDir() + "/agent"});
    ASSERT_GT(agent_.pid, 0) << ts::ReadFile(agent_.err_path);
  }
  void TearDown() override {
    if (agent_.pid > 0) ts::StopProcess(agent_);
  }

  std::string At(const std::string& host) const { return host + ":" + std::to_string(port_); }

  // TLS without saying so: it is the default.
  std::vector<std::string> Mutual() const {
    return {"--ca", Cert("ca.crt"), "--cert", Cert("manager.crt"), "--key", Cert("manager.key")};
  }

  int port_ = -1;
  ts::Process agent_;
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(AgentctlTls, WholeSessionsInEveryMode) {
  auto r = Ctl(Mutual() + std::vector<std::string>{"--source", "127.0.0.41", At("127.0.0.1"),
                                                   "active", "--password-stdin"},
               "s3cret\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK manager registration complete\n");

  r = Ctl(
      Mutual() + std::vector<std::string>{"--source", "127.0.0.41", "--session", At("localhost")},
      "ping\nping\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ping: OK agent alive\nping: OK agent alive\n");

  std::string hosts = ts::Root() + "/tmp/tls-hosts";
  ASSERT_EQ(ts::WriteFile(hosts, At("127.0.0.1") + "\n" + At("localhost") + "\n"), 0);
  r = Ctl(Mutual() +
          std::vector<std::string>{"--source", "127.0.0.41", "--hosts", hosts, "-j", "2", "ping"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(At("127.0.0.1") + " OK agent alive"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(At("localhost") + " OK agent alive"), std::string::npos) << r.out;
}

// A script's output through TLS: the session's writes wait for room in
// TLS records as in plain ones.
TEST_F(AgentctlTls, ScriptOutputComesThroughTls) {
  auto r = Ctl(Mutual() + std::vector<std::string>{"--source", "127.0.0.42", At("127.0.0.1"),
                                                   "active", "--password-stdin"},
               "s3cret\n");
  ASSERT_EQ(r.out, "OK manager registration complete\n") << r.err;
  ASSERT_EQ(0, ts::WriteFile(std::string(kScriptDir) + "/update",
                             "#!/bin/bash\necho one\nline=$(head -c 999 /dev/zero | tr '\\0' z)\n"
                             "yes \"$line\" | head -c 5000000\nexit 2\n",
                             0755));
  r = Ctl(Mutual() + std::vector<std::string>{"--source", "127.0.0.42", At("127.0.0.1"), "update"});
  EXPECT_EQ(1, r.status) << r.err;
  std::string line(999, 'z');
  std::string expected = "one\n";
  for (int i = 0; i < 5000; ++i) expected += line + "\n";
  EXPECT_TRUE(r.out == expected + "ERR update error\n") << r.out.size();
  EXPECT_EQ("agentctl: " + At("127.0.0.1") + ": the script exited with status 2\n", r.err);
}

// Each failure said with the library's reason, in single and fleet mode.
TEST_F(AgentctlTls, HandshakesThatFailSayWhy) {
  std::vector<std::string> no_cert = {"--tls", "--ca", Cert("ca.crt")};
  std::vector<std::string> stranger = {"--tls",
                                       "--ca",
                                       Cert("ca.crt"),
                                       "--cert",
                                       Cert("stranger.crt"),
                                       "--key",
                                       Cert("stranger.key")};
  std::vector<std::string> wrong_ca = {"--tls",
                                       "--ca",
                                       Cert("other.crt"),
                                       "--cert",
                                       Cert("manager.crt"),
                                       "--key",
                                       Cert("manager.key")};
  struct Case {
    const char* tag;
    std::vector<std::string> args;
    std::string target;
    const char* says;
  } cases[] = {
      // The agent listens on every address, but its certificate names two.
      {"wrong address", Mutual(), At("127.0.0.2"),
       "handshake: TLS: certificate verify failed: IP address mismatch"},
      {"agent from another CA", wrong_ca, At("127.0.0.1"),
       "handshake: TLS: certificate verify failed: "},
      {"no manager certificate", no_cert, At("127.0.0.1"),
       "TLS: tlsv13 alert certificate required"},
      {"manager from another CA", stranger, At("127.0.0.1"), "TLS: tlsv1 alert unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    auto r = Ctl(c.args + std::vector<std::string>{c.target, "ping"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    std::string hosts = ts::Root() + "/tmp/tls-fleet";
    ASSERT_EQ(ts::WriteFile(hosts, c.target + "\n"), 0);
    r = Ctl(c.args + std::vector<std::string>{"--hosts", hosts, "ping"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(c.target + " FAILED "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// The name's lookup signals its end from a resolver thread after the
// result is readable; that late signal once landed in the new socket and
// broke about one handshake in four. Bounded: twenty runs.
TEST_F(AgentctlTls, ANameLookedUpLeavesTheHandshakeAlone) {
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = Ctl(Mutual() + std::vector<std::string>{At("localhost"), "ping"});
    if (r.status != 1 || r.out != "ERR not activation\n") {
      ++failed;
      ADD_FAILURE() << r.status << " " << r.out << r.err;
    }
  }
  EXPECT_EQ(failed, 0);
}

// TLS is the default. A plain agent greets first, in clear, where TLS
// waits for the manager's hello: refused at once, not at the time-out
// (60 s here, past the run's 20 s), saying what to do; --plain speaks to
// it. A plain manager on the TLS port gets no greeting: the time-out's
// hint says to drop --plain.
TEST_F(AgentctlTls, PlainAgentIsRefusedAtOnceUnlessPlainIsSaid) {
  int plain_port = ts::FreePort();
  ts::Process plain =
      ts::StartAgent(plain_port, {"-l", ts::Root() + "/var/opt/feltwig/log/plain.log"});
  ASSERT_GT(plain.pid, 0);
  std::string plain_at = "127.0.0.1:" + std::to_string(plain_port);
  std::string hosts = ts::Root() + "/tmp/plain-fleet";
  ASSERT_EQ(ts::WriteFile(hosts, plain_at + "\n"), 0);
  const std::string says =
      "handshake: the agent speaks plain text, not TLS (to talk to it unencrypted, use --plain)";
  for (const auto& args : {std::vector<std::string>{plain_at, "ping"},
                           std::vector<std::string>{"--tls", "--hosts", hosts, "ping"}}) {
    auto r = ts::RunProgram(
        std::vector<std::string>{ts::BinPath("agentctl"), "--connect-timeout", "60"} + args, "",
        20);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(says), std::string::npos) << r.out << r.err;
  }
  auto r = Ctl({"--plain", plain_at, "ping"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "ERR not activation\n");
  // A pinned agent is spoken TLS to even with --plain: one that has gone
  // plain is refused, and the line that pins it named.
  std::string known = ts::Root() + "/tmp/plain-known";
  ASSERT_EQ(
      ts::WriteFile(known, plain_at + " SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\n"), 0);
  r = Ctl({"--plain", "--known", known, plain_at, "ping"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("handshake: the agent speaks plain text, not TLS, although " + known +
                       ":1 pins its key (if it no longer speaks TLS: agentctl --forget " +
                       plain_at + ")"),
            std::string::npos)
      << r.err;

  r = Ctl({"--plain", "--connect-timeout", "1", At("127.0.0.1"), "ping"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("greeting: timed out after 1 s (does the agent speak TLS? drop --plain)"),
            std::string::npos)
      << r.err;
  ts::StopProcess(plain);
}

TEST_F(AgentctlTls, FilesAndSwitchesAreCheckedFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--plain", "--ca", Cert("ca.crt")}, "--ca checks agents over TLS: drop --plain"},
      {{"--tls", "--cert", Cert("manager.crt")}, "--cert and --key go together"},
      {{"--tls", "--ca", Cert("missing.crt")}, "cannot read " + Cert("missing.crt")},
      {{"--tls", "--ca", Cert("ca.key")}, Cert("ca.key") + ": not a usable CA certificate file"},
      {{"--tls", "--cert", Cert("manager.crt"), "--key", Cert("agent.key")},
       Cert("agent.key") + " does not match the certificate in " + Cert("manager.crt")},
  };
  for (const Case& c : cases) {
    auto r = Ctl(c.args + std::vector<std::string>{At("127.0.0.1"), "ping"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
