// agentctl with IPv6 agents: the target forms, host lists of both
// families, names that resolve to IPv6, --source, and how hosts are
// written in text and JSON, against stand-in agents on loopback addresses
// of both families (and, for --source, a private network with more IPv6
// addresses than ::1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/fd.h"
#include "testing/fake_agent.h"
#include "testing/private_hosts.h"
#include "testing/test_support.h"

namespace ts = testing_support;

namespace {

const std::string kTmp = testing_support::Root() + "/tmp";

// The stand-ins speak plain text.
ts::RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {ts::BinPath("agentctl"), "--plain"});
  return ts::RunProgram(args, input, 30);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An agent as far as agentctl can tell, on one address of either family:
// it answers "ping" with "OK agent alive" and keeps the name of each peer.
struct StandIn : ts::FakeAgent {
  explicit StandIn(const char* address) : ts::FakeAgent({.record_peers = true}, address) {
    Start();
  }
};

// The kernel's in6_ifreq, for SIOCSIFADDR on an IPv6 socket (its header
// clashes with the C library's).
struct In6Ifreq {
  in6_addr addr;
  uint32_t prefixlen;
  int ifindex;
};

// A network of this process's own while it lives: loopback up, with the
// given IPv6 addresses besides ::1, so that a manager can connect from
// another address than the agent's. The process goes back to the host's
// network when it ends; threads and children started meanwhile stay in it.
class PrivateNetwork {
 public:
  explicit PrivateNetwork(std::vector<const char*> addresses) {
    home_.reset(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!home_.ok() || unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    UniqueFd s(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq up{};
    std::strcpy(up.ifr_name, "lo");
    if (!s.ok() || ioctl(s.get(), SIOCGIFFLAGS, &up) != 0) return;
    up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
    if (ioctl(s.get(), SIOCSIFFLAGS, &up) != 0) return;
    for (const char* text : addresses) {
      In6Ifreq r{};
      r.prefixlen = 128;
      r.ifindex = static_cast<int>(if_nametoindex("lo"));
      if (inet_pton(AF_INET6, text, &r.addr) != 1 || ioctl(s.get(), SIOCSIFADDR, &r) != 0) return;
    }
    // A new address is "tentative" while the kernel checks that it is
    // unique, and cannot be bound meanwhile: wait, a bounded time, until
    // each one can.
    for (const char* text : addresses) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      if (inet_pton(AF_INET6, text, &a.sin6_addr) != 1) return;
      bool bound = false;
      for (int i = 0; i < 400 && !bound; ++i) {
        UniqueFd probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        bound = probe.ok() && bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!bound) usleep(5 * 1000);
      }
      if (!bound) return;
    }
    ready_ = true;
  }
  ~PrivateNetwork() {
    if (entered_) {
      EXPECT_EQ(0, setns(home_.get(), CLONE_NEWNET));
    }
  }
  bool ready() const { return ready_; }

 private:
  UniqueFd home_;
  bool entered_ = false;
  bool ready_ = false;
};

}  // namespace

TEST(AgentctlIpv6, EveryTargetFormReachesAnIpv6Agent) {
  ts::ResetRoot();
  StandIn six("::1");
  ASSERT_GT(six.port(), 0) << "no IPv6 on loopback";
  const std::string p = six.port_text();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"[::1]:" + p, "ping"}, "OK agent alive\n"},
      {{"-p", p, "[::1]", "ping"}, "OK agent alive\n"},
      {{"-p", p, "::1", "ping"}, "OK agent alive\n"},
      {{"[0:0::1]:" + p, "ping"}, "OK agent alive\n"},
      {{"--session", "[::1]:" + p}, "ping: OK agent alive\n"},
      // JSON keeps the host bare and the port apart.
      {{"--json", "[0::1]:" + p, "ping"}, "{\"host\":\"::1\",\"port\":" + p + ","},
  };
  for (const Case& c : cases) {
    ts::RunResult r = Ctl(c.args, "ping\n");
    EXPECT_EQ(0, r.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(0u, r.out.find(c.out)) << c.args[0] << ": " << r.out;
  }
  EXPECT_EQ(std::vector<std::string>(6, "::1"), six.peers());
}

TEST(AgentctlIpv6, MessagesNameAnIpv6AgentInBrackets) {
  ts::ResetRoot();
  int closed = ts::FreePort();  // nobody listens there
  const std::string at = "[::1]:" + std::to_string(closed);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{at, "ping"}, "agentctl: " + at + ": connect: Connection refused\n"},
      {{"--source", "127.0.0.1", at, "ping"},
       "agentctl: " + at + ": --source is an IPv4 address, the agent's an IPv6 one\n"},
      {{"--source", "::1", "127.0.0.1:" + std::to_string(closed), "ping"},
       "agentctl: 127.0.0.1:" + std::to_string(closed) +
           ": --source is an IPv6 address, the agent's an IPv4 one\n"},
      {{"--source", "fe80::1%lo", at, "ping"},
       "agentctl: " + at + ": --source: 'fe80::1%lo' is not an IPv4 or IPv6 address\n"},
      {{"fe80::1%lo", "ping"}, "agentctl: 'fe80::1%lo' is not HOST[:PORT] or [IPV6]:PORT\n"},
      {{"[127.0.0.1]:505", "ping"},
       "agentctl: '[127.0.0.1]:505' is not HOST[:PORT] or [IPV6]:PORT\n"},
  };
  for (const Case& c : cases) {
    ts::RunResult r = Ctl(c.args);
    EXPECT_EQ(2, r.status) << c.args[0];
    EXPECT_EQ("", r.out) << c.args[0];
    EXPECT_EQ(c.err, r.err) << c.args[0];
  }
}

TEST(AgentctlIpv6, HostListsMixBothFamilies) {
  ts::ResetRoot();
  StandIn four("127.0.0.1");
  StandIn six("::1");
  ASSERT_GT(four.port(), 0);
  ASSERT_GT(six.port(), 0);
  const std::string p4 = four.port_text(), p6 = six.port_text();
  const std::string list = kTmp + "/mixed-hosts";
  ASSERT_EQ(0, ts::MakeDirs(kTmp));
  ASSERT_EQ(0, ts::WriteFile(list, "127.0.0.1:" + p4 + "\n  [::1]:" + p6 +
                                       "  # a comment\n::1   # -p gives its port\n"));

  ts::RunResult r = Ctl({"--hosts", list, "-p", p6, "-j", "3", "ping"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1, Count(r.out, "127.0.0.1:" + p4 + " OK agent alive\n")) << r.out;
  EXPECT_EQ(2, Count(r.out, "[::1]:" + p6 + " OK agent alive\n")) << r.out;
  EXPECT_EQ(3, Count(r.out, "\n")) << r.out;

  r = Ctl({"--hosts", list, "-p", p6, "--json", "ping"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1, Count(r.out, "{\"host\":\"127.0.0.1\",\"port\":" + p4 + ",")) << r.out;
  EXPECT_EQ(2, Count(r.out, "{\"host\":\"::1\",\"port\":" + p6 + ",")) << r.out;
  EXPECT_EQ(3, Count(r.out, "\"status\":\"ok\"")) << r.out;

  // A bad line stops the run before any agent is touched.
  ASSERT_EQ(0, ts::WriteFile(list, "[::1]:" + p6 + "\nfe80::1%lo\n"));
  r = Ctl({"--hosts", list, "ping"});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("line 2: not HOST[:PORT]")) << r.err;
}

TEST(AgentctlIpv6, NamesThatResolveToIpv6) {
  ts::ResetRoot();
  ASSERT_EQ(0, ts::MakeDirs(kTmp));
  ASSERT_EQ(0, ts::WritePrivateHosts("::1 six.agentctl.test\n127.0.0.1 four.agentctl.test\n"
                                     "2001:db8::1 doc.agentctl.test\n"));
  if (!ts::PrivateHostsWork()) GTEST_SKIP() << "needs a private mount namespace";
  StandIn four("127.0.0.1");
  StandIn six("::1");
  ASSERT_GT(six.port(), 0);
  const std::string p4 = four.port_text(), p6 = six.port_text();

  ts::RunResult r =
      ts::RunProgram({ts::BinPath("agentctl"), "--plain", "six.agentctl.test:" + p6, "ping"}, "",
                     30, ts::UsePrivateHosts);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("OK agent alive\n", r.out);

  const std::string list = kTmp + "/named-hosts";
  ASSERT_EQ(0,
            ts::WriteFile(list, "six.agentctl.test:" + p6 + "\nfour.agentctl.test:" + p4 + "\n"));
  r = ts::RunProgram({ts::BinPath("agentctl"), "--plain", "--hosts", list, "ping"}, "", 30,
                     ts::UsePrivateHosts);
  EXPECT_EQ(0, r.status) << r.err;
  // A name is written as it was given.
  EXPECT_EQ(1, Count(r.out, "six.agentctl.test:" + p6 + " OK agent alive\n")) << r.out;
  EXPECT_EQ(1, Count(r.out, "four.agentctl.test:" + p4 + " OK agent alive\n")) << r.out;

  // From an IPv4 address only the name's IPv4 addresses can be reached.
  // (Not shown with ::1: the C library's hosts file answers an IPv4 lookup
  // of it with 127.0.0.1.)
  r = ts::RunProgram({ts::BinPath("agentctl"), "--plain", "--source", "127.0.0.1",
                      "doc.agentctl.test:" + p6, "ping"},
                     "", 30, ts::UsePrivateHosts);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ(0u, r.err.find("agentctl: doc.agentctl.test:" + p6 + ": resolve: ")) << r.err;
  EXPECT_EQ(std::vector<std::string>(2, "::1"), six.peers());
  EXPECT_EQ(std::vector<std::string>(1, "127.0.0.1"), four.peers());
}

TEST(AgentctlIpv6, SourceAddressIsTheOneTheAgentSees) {
  if (getuid() != 0) GTEST_SKIP() << "needs root for a private network";
  ts::ResetRoot();
  PrivateNetwork net({"fd00::a:1", "fd00::a:2", "fd00::a:3"});
  if (!net.ready()) GTEST_SKIP() << "cannot make a private network with IPv6 here";
  StandIn agent("fd00::a:1");
  ASSERT_GT(agent.port(), 0);
  const std::string at = "[fd00::a:1]:" + agent.port_text();

  ts::RunResult r = Ctl({"--source", "fd00::a:2", at, "ping"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string list = kTmp + "/source-hosts";
  ASSERT_EQ(0, ts::MakeDirs(kTmp));
  ASSERT_EQ(0, ts::WriteFile(list, at + "\n" + at + "\n"));
  r = Ctl({"--hosts", list, "--source", "FD00:0::A:3", "-j", "2", "ping"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(2, Count(r.out, at + " OK agent alive\n")) << r.out;
  EXPECT_EQ((std::vector<std::string>{"fd00::a:2", "fd00::a:3", "fd00::a:3"}), agent.peers());
}
