// Several processes updating and reading the registry at once, and updates
// killed part way: the registry is always one whole version of itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/globals.h"
#include "common/paths.h"
#include "log/log.h"
#include "registry/lookup.h"
#include "registry/update.h"
#include "testing/manager.h"
#include "testing/test_records.h"
#include "testing/test_support.h"

using registry_testing::PlainOf;
using registry_testing::RecordLine;
using registry_testing::SplitLines;
using testing_support::ReadFile;
namespace ts = testing_support;

namespace {

bool Has(const char* manager, const std::string& password) {
  char buf[256];
  return get_manager_key(manager, buf, sizeof buf) == 1 && password == buf;
}

bool Absent(const char* manager) {
  char buf[256];
  return get_manager_key(manager, buf, sizeof buf) == 0;
}

// Waits for every child, killing those still running at the deadline.
// Returns their exit statuses (128 + signal when killed).
std::vector<int> WaitAll(const std::vector<pid_t>& pids, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<int> status(pids.size(), -1);
  std::size_t left = pids.size();
  while (left > 0) {
    for (std::size_t i = 0; i < pids.size(); ++i) {
      int st;
      if (status[i] != -1 || waitpid(pids[i], &st, WNOHANG) != pids[i]) continue;
      status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      --left;
    }
    if (left > 0 && std::chrono::steady_clock::now() >= end) {
      for (std::size_t i = 0; i < pids.size(); ++i) {
        if (status[i] == -1) kill(pids[i], SIGKILL);
      }
      end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Each writer holds at most one record beside the two stable ones, so the
// registry never exceeds five lines and no append may be refused.
constexpr int kWriters = 3;
constexpr int kReaders = 2;
constexpr int kRounds = 20;
constexpr int kMaxLookups = 200000;

int Writer(int n) {
  std::string manager = "10.0.2." + std::to_string(n);
  const char* m = manager.c_str();
  for (int i = 0; i < kRounds; ++i) {
    std::string p = "p" + std::to_string(i), q = "q:" + std::to_string(i);
    if (add_manager_key(m, p.c_str()) != 0) return 10;
    if (!Has(m, p)) return 11;
    if (chg_manager_key(m, q.c_str()) != 0) return 12;
    if (!Has(m, q)) return 13;
    if (del_manager_key(m, q.c_str()) != 0) return 14;
    if (!Absent(m)) return 15;
  }
  return 0;
}

// Looks the stable records up until every writer has ended, which the
// pipe's end of file tells (only the writers hold its write end).
int Reader(int writers_alive) {
  for (int i = 0; i < kMaxLookups; ++i) {
    if (!Has("10.0.1.1", "stable-one") || !Has("10.0.1.2", "stable-two")) return 20;
    pollfd p{writers_alive, POLLIN, 0};
    char c;
    if (poll(&p, 1, 0) == 1 && read(writers_alive, &c, 1) == 0) return 0;
  }
  return 0;
}

class RegistryConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ResetRoot();
    log_mask = 0;  // children would otherwise log to the system log
  }
  void TearDown() override { log_mask = 0x1FFF; }
};

}  // namespace

TEST_F(RegistryConcurrency, UpdatesAndLookupsInterleaveWithoutLoss) {
  std::string stable = RecordLine("11112222", "10.0.1.1:stable-one") + "\n" +
                       RecordLine("33334444", "10.0.1.2:stable-two") + "\n";
  ASSERT_EQ(0, testing_support::WriteFile(kRegistryPath, stable, 0600));
  int alive[2];
  ASSERT_EQ(0, pipe(alive));
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters + kReaders; ++i) {
    if (i == kWriters) close(alive[1]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(i < kWriters ? Writer(i) : Reader(alive[0]));
    pids.push_back(pid);
  }
  close(alive[0]);
  std::vector<int> status = WaitAll(pids, 120);
  for (std::size_t i = 0; i < status.size(); ++i) EXPECT_EQ(0, status[i]) << "child " << i;
  // Only the stable records are left, each whole (a change re-keys them).
  auto lines = SplitLines(ReadFile(kRegistryPath));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("10.0.1.1:stable-one", PlainOf(lines[0]));
  EXPECT_EQ("10.0.1.2:stable-two", PlainOf(lines[1]));
}

TEST_F(RegistryConcurrency, KilledUpdateLeavesAWholeRegistry) {
  const std::set<std::string> known = {"10.0.1.1:a", "10.0.1.1:b", "10.0.1.2:stable", "10.0.3.1:x"};
  ASSERT_EQ(0, testing_support::WriteFile(kRegistryPath,
                                          RecordLine("11112222", "10.0.1.1:a") + "\n" +
                                              RecordLine("33334444", "10.0.1.2:stable") + "\n",
                                          0600));
  std::mt19937 rng(4);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 1000; ++i) {
        (void)chg_manager_key("10.0.1.1", i % 2 ? "b" : "a");
        (void)add_manager_key("10.0.3.1", "x");
        (void)del_manager_key("10.0.3.1", "x");
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    kill(pid, SIGKILL);
    WaitAll({pid}, 10);

    // Every line of the registry and of its backup is a whole known record.
    for (const char* path : {kRegistryPath, kRegistryBackupPath}) {
      std::map<std::string, int> seen;
      for (const auto& line : SplitLines(ReadFile(path))) {
        std::string plain = PlainOf(line);
        EXPECT_TRUE(known.count(plain) == 1 && line.back() == '\n')
            << path << " round " << round << ": " << line;
        ++seen[plain.substr(0, plain.find(':'))];
      }
      if (path == kRegistryBackupPath && seen.empty()) continue;  // no removal yet
      EXPECT_EQ(1, seen["10.0.1.1"]) << path << " round " << round;
      EXPECT_EQ(1, seen["10.0.1.2"]) << path << " round " << round;
      EXPECT_GE(1, seen["10.0.3.1"]) << path << " round " << round;
    }
    EXPECT_TRUE(Has("10.0.1.2", "stable")) << "round " << round;
    EXPECT_TRUE(Has("10.0.1.1", "a") || Has("10.0.1.1", "b")) << "round " << round;
    // The next update takes the lock a killed one held and clears its file.
    if (!Absent("10.0.3.1")) {
      EXPECT_EQ(0, del_manager_key("10.0.3.1", "x"));
    }
  }
}

// Processes appending records of one manager at once, released together:
// the lock makes each one's look for a record and its append one step.
TEST_F(RegistryConcurrency, RacingAppendsOfOneManagerAddOneRecord) {
  constexpr int kRacers = 6;
  for (const char* manager : {"10.0.5.1", "2001:db8::5"}) {
    testing_support::ResetRoot();
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::vector<pid_t> pids;
    for (int i = 0; i < kRacers; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        char c;
        (void)read(go[0], &c, 1);  // the end of file releases every racer at once
        int r = add_manager_key(manager, ("pw" + std::to_string(i)).c_str());
        _exit(r == 0 ? 0 : r == kAddHasRecord ? 1 : 2);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    std::vector<int> status = WaitAll(pids, 60);
    std::multiset<int> results(status.begin(), status.end());
    EXPECT_EQ(1u, results.count(0)) << manager;
    EXPECT_EQ(static_cast<std::size_t>(kRacers - 1), results.count(1)) << manager;
    EXPECT_EQ(1u, SplitLines(ReadFile(kRegistryPath)).size()) << manager;
  }
}

// Sessions of the real agent opened from one address before any of them
// registers, then sending "active" at once: one is registered, the others
// are answered as a registered manager's "active" is, and the registry
// holds one record of the address.
TEST_F(RegistryConcurrency, SessionsRacingActiveFromOneAddressRegisterItOnce) {
  const std::string log = ts::Root() + "/var/opt/feltwig/log/race-test.log";
  const char* kOk = "OK manager registration complete";
  const char* kAlready = "ERR already active";
  struct Case {
    const char* label;
    std::vector<const char*> sources;  // one session each
    bool same_password;
    int others;                      // managers registered before
    std::vector<std::string> extra;  // agent options
    int oks;
    int records;          // of the racing addresses
    const char* refusal;  // every other reply
  } cases[] = {
      {"six sessions, six passwords",
       std::vector<const char*>(6, "127.0.0.2"),
       false,
       0,
       {},
       1,
       1,
       kAlready},
      {"six sessions, one password",
       std::vector<const char*>(6, "127.0.0.2"),
       true,
       0,
       {},
       1,
       1,
       kAlready},
      {"two addresses, three sessions each",
       {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"},
       false,
       0,
       {},
       2,
       2,
       kAlready},
      // The fifth line is the first racer's; the rest are registered, not refused as full.
      {"beside four managers",
       std::vector<const char*>(6, "127.0.0.2"),
       false,
       4,
       {},
       1,
       1,
       kAlready},
      {"registration closed",
       std::vector<const char*>(6, "127.0.0.2"),
       false,
       0,
       {"-r"},
       0,
       0,
       "ERR manager registration error"},
  };
  for (const Case& c : cases) {
    testing_support::ResetRoot();
    for (int i = 0; i < c.others; ++i) {
      std::string other = "10.0.9." + std::to_string(i);
      ASSERT_EQ(0, add_manager_key(other.c_str(), "pw")) << c.label;
    }
    int port = ts::FreePort();
    std::vector<std::string> args = {"-l", log};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ts::Process agent = ts::StartAgent(port, args);
    ASSERT_GT(agent.pid, 0) << c.label;
    ts::StopOnExit stop(agent);

    // Every session is greeted, so looked up, before any registers.
    std::vector<std::unique_ptr<ts::Manager>> sessions;
    for (const char* source : c.sources) {
      sessions.push_back(std::make_unique<ts::Manager>());
      ASSERT_TRUE(sessions.back()->Open(port, source)) << c.label;
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      std::string password = c.same_password ? "pw" : "pw" + std::to_string(i);
      ASSERT_EQ(0, ts::SendAll(sessions[i]->fd, sessions[i]->Encipher("active " + password)));
    }
    int oks = 0;
    for (auto& m : sessions) {
      std::string reply = m->SendRaw("");
      if (reply == kOk) {
        ++oks;
      } else {
        EXPECT_EQ(c.refusal, reply) << c.label;
      }
    }
    EXPECT_EQ(c.oks, oks) << c.label;
    sessions.clear();
    EXPECT_EQ(0, ts::StopProcess(agent));

    auto lines = SplitLines(ReadFile(kRegistryPath));
    EXPECT_EQ(static_cast<std::size_t>(c.others + c.records), lines.size()) << c.label;
    std::set<std::string> names;
    for (std::size_t i = c.others; i < lines.size(); ++i) {
      std::string plain = PlainOf(lines[i]);
      names.insert(plain.substr(0, plain.find(':')));
    }
    EXPECT_EQ(static_cast<std::size_t>(c.records), names.size()) << c.label;
  }
}

// agentctl naming one host six times at -j 6 registers it once.
TEST_F(RegistryConcurrency, FleetNamingOneHostSixTimesRegistersItOnce) {
  const std::string log = ts::Root() + "/var/opt/feltwig/log/race-test.log";
  int port = ts::FreePort();
  ts::Process agent = ts::StartAgent(port, {"-l", log});
  ASSERT_GT(agent.pid, 0);
  ts::StopOnExit stop(agent);
  const std::string password_file = ts::Root() + "/tmp/race-password";
  ASSERT_EQ(0, ts::WriteFile(password_file, "s3cret\n", 0600));
  std::string hosts;
  for (int i = 0; i < 6; ++i) hosts += "127.0.0.1:" + std::to_string(port) + "\n";
  ts::RunResult r =
      ts::RunProgram({ts::BinPath("agentctl"), "--plain", "--hosts", "-", "-j", "6", "--source",
                      "127.0.0.4", "--password-file", password_file, "active"},
                     hosts, 30);
  EXPECT_EQ(1, r.status) << r.out << r.err;
  auto count = [&](const std::string& text) {
    int n = 0;
    for (std::size_t at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(1, count("OK manager registration complete")) << r.out;
  EXPECT_EQ(5, count("ERR already active")) << r.out;
  EXPECT_EQ(0, ts::StopProcess(agent));
  auto lines = SplitLines(ReadFile(kRegistryPath));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("127.0.0.4:s3cret", PlainOf(lines[0]));
}
