// agentctl and agents that know each other by key, no CA: the real agent
// with a key of its own (agent -K), pinned on the command line, in the
// known-agents file or on first use; managers' keys (agentctl --make-key)
// listed in the agent's managers.pins.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/private_hosts.h"
#include "testing/test_support.h"
#include "testing/tls_certs.h"

namespace ts = testing_support;

namespace {

std::string Dir() { return ts::Root() + "/pins"; }
std::string Known() { return Dir() + "/known_agents"; }
std::string Home() { return Dir() + "/home"; }
std::string LogPath() { return ts::Root() + "/var/opt/feltwig/log/pins.log"; }

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ts::RunResult Ctl(const std::vector<std::string>& args, const std::string& input = "") {
  return ts::RunProgram(std::vector<std::string>{ts::BinPath("agentctl")} + args, input);
}

// agent -K: the fingerprint it prints, without its line end.
std::string MakeAgentKey(const std::string& dir) {
  auto r = ts::RunProgram({ts::BinPath("agent"), "-K", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// agentctl --make-key: the same for a manager.
std::string MakeManagerKey(const std::vector<std::string>& args = {}) {
  auto r = Ctl(std::vector<std::string>{"--make-key"} + args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

class AgentctlPins : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ResetRoot();
    // Keys and known agents of an earlier run would be found, not made.
    ASSERT_EQ(system(("rm -rf '" + Dir() + "'").c_str()), 0);
    ASSERT_EQ(ts::MakeDirs(Home()), 0);
    // Every agentctl of the test finds its defaults here, as ~/.config.
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", Home().c_str(), 1);
    port_ = ts::FreePort();
    fingerprint_ = MakeAgentKey(Dir() + "/agent");
    ASSERT_EQ(fingerprint_.size(), 50u);
    Start(Dir() + "/agent");
  }
  void TearDown() override {
    if (agent_.pid > 0) ts::StopProcess(agent_);
  }

  void Start(const std::string& tls_dir) {
    if (agent_.pid > 0) ts::StopProcess(agent_);
    agent_ = ts::StartAgent(port_, {"-l", LogPath(), "-T", tls_dir});
    ASSERT_GT(agent_.pid, 0) << ts::ReadFile(agent_.err_path);
  }

  std::string At(const std::string& host) const { return host + ":" + std::to_string(port_); }

  int port_ = -1;
  std::string fingerprint_;
  ts::Process agent_;
};

// An unregistered manager's ping: "ERR not activation" proves a whole session.
constexpr char kServed[] = "ERR not activation\n";

TEST_F(AgentctlPins, UnknownAgentIsRefusedWithItsFingerprintAndHowToTrustIt) {
  std::string hosts = Dir() + "/hosts";
  ASSERT_EQ(ts::WriteFile(hosts, At("127.0.0.1") + "\n"), 0);
  for (auto args : {std::vector<std::string>{At("127.0.0.1"), "ping"},
                    std::vector<std::string>{"--tls", "--hosts", hosts, "ping"}}) {
    auto r = Ctl(std::vector<std::string>{"--known", Known()} + args);
    EXPECT_EQ(r.status, 2);
    std::string said = r.err + r.out;
    EXPECT_NE(said.find("certificate verify failed: self-signed certificate; the agent's key is " +
                        fingerprint_ +
                        "; if that is its key (agent -K DIR prints it on the "
                        "agent's host), pin it with --pin " +
                        fingerprint_ + ", or accept and record it with --trust-new"),
              std::string::npos)
        << said;
  }
  EXPECT_FALSE(ts::FileExists(Known()));
}

// A pin implies TLS and checks the key alone: the certificate names
// neither 127.0.0.2 nor a CA. A wrong pin fails with both keys.
TEST_F(AgentctlPins, PinAcceptsTheKeyAndNothingElse) {
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    auto r = Ctl({"--pin", fingerprint_, At(host), "ping"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, kServed);
  }
  std::string other = MakeAgentKey(Dir() + "/other");
  auto r = Ctl({"--pin", other, At("127.0.0.1"), "ping"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("handshake: the agent's key has changed: it presents " + fingerprint_ +
                       ", --pin gives " + other),
            std::string::npos)
      << r.err;
  r = Ctl({"--pin", "SHA256:nope", At("127.0.0.1"), "ping"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid --pin 'SHA256:nope'"), std::string::npos) << r.err;
}

// Trust on first use records the key in the default file, and a fresh
// manager's key beside it, each said once; the next run needs no switch.
// A new key is then refused with both fingerprints, even with
// --trust-new, until --forget takes the line away; then --trust-new
// records the new key.
TEST_F(AgentctlPins, TrustNewRecordsTheKeyAndForgetMakesRoomForANewOne) {
  std::string config = Home() + "/.config/agentctl", known = config + "/known_agents";
  auto r = Ctl({"--trust-new", At("127.0.0.1"), "ping"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, kServed);
  std::string line = At("127.0.0.1") + " " + fingerprint_ + "\n";
  EXPECT_EQ(ts::ReadFile(known), line);
  EXPECT_NE(r.err.find("recorded " + At("127.0.0.1") + " " + fingerprint_ + " in " + known),
            std::string::npos)
      << r.err;
  std::string manager = MakeManagerKey();  // there already: printed, not made
  EXPECT_NE(r.err.find("this manager had no key: made " + config + "/manager.key, " + manager),
            std::string::npos)
      << r.err;

  r = Ctl({At("127.0.0.1"), "ping"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, kServed);
  EXPECT_EQ(r.err, "");
  r = Ctl({"--session", At("127.0.0.1")}, "ping\n");
  EXPECT_EQ(r.status, 1) << r.err;

  std::string made_anew = MakeAgentKey(Dir() + "/anew");
  Start(Dir() + "/anew");
  for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"--trust-new"}}) {
    r = Ctl(extra + std::vector<std::string>{At("127.0.0.1"), "ping"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("handshake: the agent's key has changed: it presents " + made_anew + ", " +
                         known + ":1 has " + fingerprint_ +
                         " (if the agent's key was made anew: agentctl --forget " +
                         At("127.0.0.1") + ", then --trust-new records the new one)"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(ts::ReadFile(known), line);

  r = Ctl({"--forget", At("127.0.0.1")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "agentctl: removed 1 line naming " + At("127.0.0.1") + " from " + known + "\n");
  r = Ctl({"--forget", At("127.0.0.1")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "agentctl: no line of " + known + " names " + At("127.0.0.1") + "\n");
  r = Ctl({"--trust-new", At("127.0.0.1"), "ping"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ts::ReadFile(known), At("127.0.0.1") + " " + made_anew + "\n");
}

// First contact by name records the name and the address it led to, on
// one line; either then finds the pin. A pin under the address alone
// covers a name that leads there; a name and its address pinned to two
// keys are refused before any connection. Names resolve by the test's
// own hosts file.
TEST_F(AgentctlPins, ANameAndItsAddressShareOnePin) {
  ASSERT_EQ(ts::WritePrivateHosts("127.0.0.1 agent1.agentctl.test\n"
                                  "127.0.0.2 agent2.agentctl.test\n"),
            0);
  if (!ts::PrivateHostsWork()) GTEST_SKIP() << "needs a private mount namespace";
  auto ctl = [](const std::vector<std::string>& args) {
    return ts::RunProgram(
        std::vector<std::string>{ts::BinPath("agentctl"), "--known", Known()} + args, "", 30,
        ts::UsePrivateHosts);
  };
  std::string name1 = At("agent1.agentctl.test"), name2 = At("agent2.agentctl.test");
  auto r = ctl({"--trust-new", name1, "ping"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::string line = name1 + "," + At("127.0.0.1") + " " + fingerprint_ + "\n";
  EXPECT_EQ(ts::ReadFile(Known()), line);
  EXPECT_NE(r.err.find("recorded " + line.substr(0, line.size() - 1)), std::string::npos) << r.err;
  for (const std::string& host : {name1, At("127.0.0.1")}) {
    r = ctl({host, "ping"});
    EXPECT_EQ(r.status, 1) << host << ": " << r.err;
    EXPECT_EQ(r.out, kServed);
  }

  std::string other = MakeAgentKey(Dir() + "/other");
  struct Case {
    const char* tag;
    std::string file;
    int status;
    std::string says;  // on standard error, or standard output in a fleet
  } cases[] = {
      {"the address's pin covers the name", At("127.0.0.2") + " " + fingerprint_ + "\n", 1, ""},
      {"and is checked for it", At("127.0.0.2") + " " + other + "\n", 2,
       "handshake: the agent's key has changed: it presents " + fingerprint_ + ", " + Known() +
           ":1 has " + other + " (if the agent's key was made anew: agentctl --forget " +
           At("127.0.0.2")},
      {"the name's pin alone", name2 + " " + fingerprint_ + "\n# x\n", 1, ""},
      {"two keys for a name and its address",
       name2 + " " + other + "\n" + At("127.0.0.2") + " " + fingerprint_ + "\n", 2,
       "known agents: " + Known() + ":1 gives " + name2 + " the key " + other + ", " + Known() +
           ":2 its address " + At("127.0.0.2") + " the key " + fingerprint_},
  };
  std::string hosts = Dir() + "/named-hosts";
  ASSERT_EQ(ts::WriteFile(hosts, name2 + "\n"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_EQ(ts::WriteFile(Known(), c.file), 0);
    r = ctl({name2, "ping"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    r = ctl({"--hosts", hosts, "ping"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(ts::ReadFile(Known()), c.file);
  }

  // --forget by either name takes the whole line.
  ASSERT_EQ(ts::WriteFile(Known(), line + name2 + " " + fingerprint_ + "\n"), 0);
  r = ctl({"--forget", At("127.0.0.1")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ts::ReadFile(Known()), name2 + " " + fingerprint_ + "\n");
}

// Fleet runs with one worker process and with several.
class AgentctlPinsFleet : public AgentctlPins, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Workers, AgentctlPinsFleet, ::testing::Values(1, 3));

// Fleet runs record every new agent at once, under its name and its
// address; runs at the same time on one file keep every agent of each,
// whichever worker met it.
TEST_P(AgentctlPinsFleet, FleetRunsRecordManyAgentsAtOnce) {
  constexpr int kRuns = 3, kHosts = 6;
  auto name = [](int h) { return "h" + std::to_string(h) + ".agentctl.test"; };
  auto address = [](int h) { return "127.0.1." + std::to_string(h); };
  std::string names;
  for (int h = 1; h <= kRuns * kHosts; ++h) names += address(h) + " " + name(h) + "\n";
  ASSERT_EQ(ts::WritePrivateHosts(names), 0);
  if (!ts::PrivateHostsWork()) GTEST_SKIP() << "needs a private mount namespace";
  std::vector<ts::Process> runs;
  for (int r = 0; r < kRuns; ++r) {
    std::string hosts, addresses;
    for (int h = r * kHosts + 1; h <= (r + 1) * kHosts; ++h) {
      hosts += At(name(h)) + "\n";
      addresses += At(address(h)) + "\n";
    }
    std::string list = Dir() + "/hosts" + std::to_string(r);
    ASSERT_EQ(ts::WriteFile(list, hosts), 0);
    ASSERT_EQ(ts::WriteFile(list + "-addresses", addresses), 0);
    runs.push_back(
        ts::StartProcess({ts::BinPath("agentctl"), "--trust-new", "--known", Known(), "--hosts",
                          list, "--workers", std::to_string(GetParam()), "ping"},
                         ts::UsePrivateHosts));
  }
  for (ts::Process& p : runs) {
    EXPECT_EQ(ts::WaitProcess(p, 30000), 1) << ts::ReadFile(p.err_path);
    EXPECT_EQ(ts::LinesWith(ts::ReadFile(p.out_path), "ERR not activation").size(),
              static_cast<size_t>(kHosts));
  }
  std::vector<std::string> lines = ts::Lines(ts::ReadFile(Known()));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kRuns * kHosts));
  for (int h = 1; h <= kRuns * kHosts; ++h)
    EXPECT_EQ(ts::LinesWith(ts::ReadFile(Known()),
                            At(name(h)) + "," + At(address(h)) + " " + fingerprint_)
                  .size(),
              1u)
        << h;

  // Known now: the next fleet run, by the agents' addresses, speaks TLS to
  // each, pinned.
  auto r = Ctl({"--known", Known(), "--workers", std::to_string(GetParam()), "--hosts",
                Dir() + "/hosts0-addresses", "ping"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ts::LinesWith(r.out, "ERR not activation").size(), static_cast<size_t>(kHosts));
}

// managers.pins admits a manager by the key agentctl --make-key made; one
// with another key, or none, is refused in the handshake; with
// managers.crt beside it, a CA-signed manager gets in too. The agent logs
// which key came.
TEST_F(AgentctlPins, ManagersPinsAdmitsListedManagerKeys) {
  std::string manager = MakeManagerKey();
  EXPECT_EQ(MakeManagerKey(), manager);  // made once
  std::string config = Home() + "/.config/agentctl";
  struct stat st {};
  ASSERT_EQ(stat((config + "/manager.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string other_dir = Dir() + "/other-manager";
  std::string other = MakeManagerKey({"--key-dir", other_dir});
  ASSERT_NE(other, manager);

  std::string ca_dir = Dir() + "/ca";
  ASSERT_EQ(ts::MakeDirs(ca_dir), 0);
  ASSERT_EQ(ts::MakeCa(ca_dir, "ca"), 0);
  ASSERT_EQ(ts::MakeCert(ca_dir, "ca", {"signed", {}}), 0);
  std::string agent_dir = Dir() + "/agent";
  ASSERT_EQ(ts::WriteFile(agent_dir + "/managers.pins", "# the managers\n" + manager + "\n", 0644),
            0);
  for (bool with_ca : {false, true}) {
    SCOPED_TRACE(with_ca ? "managers.pins and managers.crt" : "managers.pins");
    if (with_ca) {
      ASSERT_EQ(ts::WriteFile(agent_dir + "/managers.crt", ts::ReadFile(ca_dir + "/ca.crt")), 0);
    }
    Start(agent_dir);
    std::vector<std::string> pin = {"--pin", fingerprint_};
    struct Case {
      const char* tag;
      std::vector<std::string> args;
      std::string home;
      bool served;
    } cases[] = {
        {"listed key", {}, Home(), true},
        {"other key", {"--key-dir", other_dir}, Home(), false},
        {"no key", {}, Dir() + "/keyless-home", false},
        {"CA-signed",
         {"--cert", ca_dir + "/signed.crt", "--key", ca_dir + "/signed.key"},
         Home(),
         with_ca},
    };
    int source = 50;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tag);
      std::string from = "127.0.0." + std::to_string(source++);
      setenv("HOME", c.home.c_str(), 1);
      auto r =
          Ctl(pin + c.args + std::vector<std::string>{"--source", from, At("127.0.0.1"), "ping"});
      setenv("HOME", Home().c_str(), 1);
      if (c.served) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, kServed);
      } else {
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("alert"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(does the agent's managers.pins list this manager's key? "
                             "agentctl --make-key prints it)"),
                  std::string::npos)
            << r.err;
      }
    }
    std::string log = ts::ReadFile(LogPath());
    EXPECT_EQ(
        ts::LinesWith(log, "with 127.0.0.50, manager key " + manager + " listed in managers.pins")
            .size(),
        1u)
        << log;
    EXPECT_EQ(ts::LinesWith(log, "TLS handshake with 127.0.0.51 failed").size(), 1u) << log;
    if (with_ca) {
      EXPECT_EQ(ts::LinesWith(log, "certificate CN=signed signed by a CA of managers.crt").size(),
                1u)
          << log;
    }
    ts::RemoveFile(LogPath());
  }
}

}  // namespace
