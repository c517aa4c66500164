// Who reaches a session, as managers on several loopback addresses see it:
// the allow-list, the listen address, the open-host warning and the
// values -a and -i refuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/fd.h"
#include "testing/test_support.h"

namespace ts = testing_support;

namespace {

const std::string kLog = testing_support::Root() + "/var/opt/feltwig/log/access-test.log";

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Connects from `source` to `dest`:port; the descriptor, or -errno.
int ConnectTo(const char* source, const char* dest, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, dest, &to.sin_addr);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

// What a peer meets: the greeting ("READY " and a key), or a close with
// nothing sent.
enum class Met { kGreeting, kClosedSilently, kOther };

Met Meet(int port, const char* source) {
  UniqueFd fd(ts::Connect(port, source));
  if (!fd.ok()) return Met::kOther;
  std::string got = ts::ReadN(fd.get(), 6);
  if (got == "READY ") return Met::kGreeting;
  if (got.empty() && ts::PeerClosed(fd.get(), 100)) return Met::kClosedSilently;
  return Met::kOther;
}

// Waits until the log holds `n` records with `needle`; the log's text.
std::string AwaitRecords(const std::string& needle, int n) {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = ts::ReadFile(kLog);
    if (CountOf(text, needle) >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

}  // namespace

TEST(AccessLive, AllowListDecidesWhoIsGreetedAndRefusedPeersGetNoProcess) {
  struct Case {
    std::vector<std::string> options;
    std::string allowed;  // of peers .2 .. .6, 'y' greeted
    bool probe;           // the readiness probe from 127.0.0.1 is allowed
  } cases[] = {
      {{"-a", "127.0.0.3"}, "-y---", false},
      {{"-a", "127.0.0.4/32"}, "--y--", false},
      {{"-a", "127.0.0.0/24"}, "yyyyy", true},
      {{"-a", "127.0.1.0/24"}, "-----", false},
      {{"-a", "127.0.0.0/8"}, "yyyyy", true},
      {{"-a", "127.0.0.2,127.0.0.6"}, "y---y", false},
      {{"-a", "127.0.0.2", "-a", "127.0.0.5/32,10.0.0.0/8"}, "y--y-", false},
      {{"-a", "127.0.0.4/31"}, "--yy-", false},
  };
  const char* peers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  for (const Case& c : cases) {
    std::string label = c.options[1] + (c.options.size() > 2 ? " " + c.options[3] : "");
    ts::ResetRoot();
    ts::RemoveFile(kLog);
    int port = ts::FreePort();
    std::vector<std::string> args = {"-L", "-1", "-l", kLog};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ts::Process p = ts::StartAgent(port, args);
    ts::StopOnExit stop(p);
    ASSERT_GT(p.pid, 0) << ts::ReadFile(p.err_path);
    // StartAgent's readiness probe came from 127.0.0.1.
    int greeted = c.probe ? 1 : 0;
    int refused = 1 - greeted;
    for (int i = 0; i < 5; ++i) {
      bool allowed = c.allowed[static_cast<size_t>(i)] == 'y';
      EXPECT_EQ(allowed ? Met::kGreeting : Met::kClosedSilently, Meet(port, peers[i]))
          << label << " peer " << peers[i];
      allowed ? ++greeted : ++refused;
    }
    // Each session process logs its end; a refused peer has none. The
    // refusals share one record every 10 s, which names the first.
    std::string text = AwaitRecords("MainLoop:exit", greeted);
    text = AwaitRecords("not an allowed manager", refused > 0 ? 1 : 0);
    EXPECT_EQ(greeted, CountOf(text, "[DEBUG] MainLoop:exit")) << label;
    EXPECT_EQ(refused > 0 ? 1 : 0, CountOf(text, "not an allowed manager")) << label;
    if (!c.probe) {
      EXPECT_EQ(1, CountOf(text, "refused 127.0.0.1: not an allowed manager")) << label;
    }
    EXPECT_EQ(0, ts::StopProcess(p));
  }
}

TEST(AccessLive, FloodOfRefusalsIsLoggedAtALimitedRateAndTheManagerIsServed) {
  ts::ResetRoot();
  ts::RemoveFile(kLog);
  int port = ts::FreePort();
  ts::Process p = ts::StartAgent(port, {"-l", kLog, "-a", "127.0.0.2"});
  ts::StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ts::ReadFile(p.err_path);
  constexpr int kFlood = 300;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) ASSERT_EQ(Met::kClosedSilently, Meet(port, "127.0.0.3"));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The allowed manager is still served after the flood.
  EXPECT_EQ(Met::kGreeting, Meet(port, "127.0.0.2"));
  EXPECT_EQ(0, ts::StopProcess(p));
  std::string text = ts::ReadFile(kLog);
  // One record every 10 s, each counting the refusals held back since.
  int records = CountOf(text, "not an allowed manager");
  EXPECT_GE(records, 1);
  EXPECT_LE(records, 1 + static_cast<int>(seconds) / 10) << seconds << " s";
}

TEST(AccessLive, ListenAddressLeavesOtherAddressesToTheKernel) {
  ts::ResetRoot();
  ts::RemoveFile(kLog);
  int port = ts::FreePort();
  std::vector<std::string> argv = {
      ts::BinPath("agent"), "-d", "-n", std::to_string(port), "-l", kLog, "-i", "127.0.0.2"};
  if (getuid() != 0) argv.insert(argv.end(), {"-u", ""});
  ts::Process p = ts::StartProcess(argv);
  ts::StopOnExit stop(p);
  int fd = -1;
  for (int i = 0; i < 300 && fd < 0; ++i) {
    fd = ConnectTo("127.0.0.2", "127.0.0.2", port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << ts::ReadFile(p.err_path);
  EXPECT_EQ("READY ", ts::ReadN(fd, 6));
  close(fd);
  EXPECT_EQ(-ECONNREFUSED, ConnectTo("127.0.0.2", "127.0.0.3", port));
  EXPECT_EQ(-ECONNREFUSED, ConnectTo("127.0.0.1", "127.0.0.1", port));
  // Another program may take the port on the other addresses meanwhile.
  UniqueFd other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
  EXPECT_EQ(0, bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(0, ts::StopProcess(p));
}

TEST(AccessLive, OpenHostIsWarnedOnceInLogAndForegroundStderr) {
  const std::string warning =
      "warning: any host that reaches port %d can register as a manager (see -a and -r)\n";
  struct Case {
    std::vector<std::string> options;
    bool warned;
  } cases[] = {
      {{}, true},
      {{"-a", "127.0.0.0/8"}, false},
      {{"-r"}, false},
      {{"-a", "127.0.0.1", "-r"}, false},
  };
  for (const Case& c : cases) {
    ts::ResetRoot();
    ts::RemoveFile(kLog);
    int port = ts::FreePort();
    std::vector<std::string> args = {"-l", kLog};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ts::Process p = ts::StartAgent(port, args);
    ts::StopOnExit stop(p);
    ASSERT_GT(p.pid, 0) << ts::ReadFile(p.err_path);
    ASSERT_EQ(Met::kGreeting, Meet(port, "127.0.0.1"));
    EXPECT_EQ(0, ts::StopProcess(p));
    char line[160];
    snprintf(line, sizeof line, warning.c_str(), port);
    std::string err = ts::ReadFile(p.err_path);
    std::string log = ts::ReadFile(kLog);
    size_t n = c.options.size();
    EXPECT_EQ(c.warned ? 1 : 0, CountOf(err, line)) << n << " options: " << err;
    EXPECT_EQ(c.warned ? 1 : 0, CountOf(log, line)) << n << " options: " << log;
    if (!c.warned) {
      // Whether the sessions' user runs other processes depends on the
      // host, not on these options.
      EXPECT_EQ(0, CountOf(log + err, "warning:") - CountOf(log + err, "warning: -U "));
    }
  }
}

TEST(AccessLive, InvalidListOrAddressEndsWithUsageStatus) {
  struct Case {
    const char* option;
    const char* value;
    const char* item = "";  // of a list, the item at fault
  } cases[] = {
      {"-a", ""},
      {"-a", "127.0.0.1,", ": item 2 ''"},
      {"-a", "10.0.0.1/8,foo", ": item 2 'foo'"},
      {"-a", "::1,::ffff:10.0.0.1,::2", ": item 2 '::ffff:10.0.0.1'"},
      {"-a", "10.0.0.0/33"},
      {"-a", "localhost"},
      {"-a", "1.2.3"},
      {"-a", "fe80::1%lo"},
      {"-a", "2001:db8::/129"},
      {"-a", "::ffff:127.0.0.1"},
      {"-i", ""},
      {"-i", "127.0.0.0/8"},
      {"-i", "localhost"},
      {"-i", "127.0.0.256"},
      {"-i", "fe80::1%lo"},
      {"-i", "::ffff:127.0.0.1"},
      {"-i", "[::1]"},
  };
  for (const Case& c : cases) {
    int port = ts::FreePort();
    ts::RunResult r = ts::RunProgram(
        {ts::BinPath("agent"), "-d", "-n", std::to_string(port), c.option, c.value}, "", 10);
    EXPECT_EQ(64, r.status) << c.option << " '" << c.value << "'";
    EXPECT_EQ(std::string("agent: invalid value '") + c.value + "' for " + c.option + c.item + "\n",
              r.err);
    EXPECT_EQ("", r.out);
  }
  // A bad list after a good one still refuses to start.
  ts::RunResult r = ts::RunProgram(
      {ts::BinPath("agent"), "-d", "-a", "127.0.0.1", "-a", "127.0.0.1/", "-n", "1"}, "", 10);
  EXPECT_EQ(64, r.status) << r.err;
}

TEST(AccessLive, ARefusedValueIsEchoedCutAndEscapedWithTheItemAtFault) {
  // 9 000 entries with a bad one far inside, and a value with control bytes.
  std::string list;
  for (int i = 0; i < 9000; ++i) {
    list += (i ? "," : "") + std::string(i == 5730 ? "10.0.0.0/33" : "10.0.0.1");
  }
  struct Case {
    std::string option, value, err;
  } cases[] = {
      {"-a", list,
       "agent: invalid value '" + list.substr(0, 64) + "...(" + std::to_string(list.size() - 64) +
           " more bytes)' for -a: item 5731 '10.0.0.0/33'\n"},
      {"-a", "::1,\x1b[2J\n",
       "agent: invalid value '::1,\\x1b[2J\\x0a' for -a: item 2 '\\x1b[2J\\x0a'\n"},
      {"-i", "\x1b]0;x\x07", "agent: invalid value '\\x1b]0;x\\x07' for -i\n"},
      {"-n", std::string(300, '9'),
       "agent: invalid value '" + std::string(64, '9') + "...(236 more bytes)' for -n\n"},
  };
  for (const Case& c : cases) {
    ts::RunResult r =
        ts::RunProgram({ts::BinPath("agent"), "-d", "-n", "1", c.option, c.value}, "", 10);
    EXPECT_EQ(64, r.status) << c.option;
    EXPECT_EQ(c.err, r.err) << c.option;
  }
}

TEST(AccessLive, AHundredThousandEntriesMixingFamiliesAdmitTheLastOne) {
  // Entries of both families, given as a dozen -a options (an argument of
  // the command line holds 128 KiB at most); the one allowed peer here is
  // the very last entry.
  constexpr int kEntries = 100000;
  constexpr int kPerOption = 8000;
  std::vector<std::string> args = {"-l", kLog};
  std::string list;
  char item[64];
  for (int i = 0; i < kEntries - 1; ++i) {
    if (i % 10 == 9)
      snprintf(item, sizeof item, "2001:db8::%x:%x", i >> 16, i & 0xFFFF);
    else
      snprintf(item, sizeof item, "10.%d.%d.%d", i >> 16, (i >> 8) & 0xFF, i & 0xFF);
    list += (list.empty() ? "" : ",") + std::string(item);
    if ((i + 1) % kPerOption == 0) {
      args.insert(args.end(), {"-a", list});
      list.clear();
    }
  }
  list += (list.empty() ? "" : ",") + std::string("127.0.0.2");
  args.insert(args.end(), {"-a", list});

  ts::ResetRoot();
  ts::RemoveFile(kLog);
  int port = ts::FreePort();
  ts::Process p = ts::StartAgent(port, args);
  ts::StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ts::ReadFile(p.err_path);
  EXPECT_EQ(Met::kGreeting, Meet(port, "127.0.0.2"));
  EXPECT_EQ(Met::kClosedSilently, Meet(port, "127.0.0.3"));
  EXPECT_EQ(0, ts::StopProcess(p));
}

// IPv6 managers allowed on a socket that takes IPv4 only can never
// connect: the start says so.
TEST(AccessLive, IPv6EntriesOnAnIPv4SocketAreWarnedAbout) {
  ts::ResetRoot();
  ts::RemoveFile(kLog);
  int port = ts::FreePort();
  ts::Process p = ts::StartAgent(port, {"-l", kLog, "-a", "127.0.0.1,2001:db8::/32"});
  ts::StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ts::ReadFile(p.err_path);
  std::string text = AwaitRecords("the agent listens on IPv4 only", 1);
  EXPECT_EQ(1, CountOf(text,
                       "warning: the allow-list names IPv6 managers but the agent listens "
                       "on IPv4 only: they cannot connect (-i :: listens on both)"))
      << text;
  EXPECT_EQ(0, ts::StopProcess(p));
}
