// The allow-list: first the cost of one lookup in lists of 10, 1 000 and
// 100 000 entries of both families beside a list of one, in the same run;
// then, under a flood, how many connections per second the agent refuses
// from an address outside its list, next to a minimal accept-and-close
// server measured in the same run, and what a registered manager's ping
// costs meanwhile against the same agent idle.
//
// Every loop is bounded in time and count. Prints ns per lookup (and the
// ratio to the list of one), refusals/s (and the ratio to the minimal
// server), and p50/p99 of a whole manager session (connect, greeting,
// ping, reply) and of a ping inside an open session, idle and under the
// flood. "access_bench --lookup" measures the lookups only.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/access.h"
#include "cipher/codec.h"
#include "common/config.h"
#include "common/paths.h"
#include "registry/update.h"
#include "testing/bench_support.h"
#include "testing/inventory.h"
#include "testing/manager.h"
#include "testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSecondsPerRun = 2.0;
constexpr int kMaxFloodPerRun = 25000;  // below the ephemeral port range's size
constexpr int kMaxSessionsPerRun = 2000;
constexpr int kMaxPingsPerSession = 900;  // the agent answers 1001 receives per session
constexpr int kFloodThreads = 2;

const char kManager[] = "127.0.0.2";
const char kStranger[] = "127.0.0.3";
const char kBaselineStranger[] = "127.0.0.4";
const char kLoneStranger[] = "127.0.0.5";

pid_t StartAgent(int port) {
  std::string log = std::string(AGENT_ROOT) + "/var/opt/feltwig/log/access-bench.log";
  return testing_support::ForkAgent(port, {"-l", log, "-a", kManager});
}

bool WaitForPort(int port, const char* source) {
  for (int i = 0; i < 500; ++i) {
    int fd = testing_support::DialFrom(port, source);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(10000);
  }
  return false;
}

// Connects from a refused address and waits for the server's close.
// Returns true when the connection ended with no byte received.
bool Refused(int port, const char* source) {
  int fd = testing_support::DialFrom(port, source);
  if (fd < 0) return false;
  char c;
  bool closed = recv(fd, &c, 1, 0) == 0;
  close(fd);
  return closed;
}

struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  double seconds = 0;
};

void RunFlood(Flood* f, int port, const char* source) {
  auto begin = Clock::now();
  auto end = begin + std::chrono::duration<double>(kSecondsPerRun);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([&] {
      while (!f->stop && Clock::now() < end && started.fetch_add(1) < kMaxFloodPerRun) {
        (Refused(port, source) ? f->refused : f->other).fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  f->seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  f->done = true;
}

std::string Exchange(int fd, const KeyTables* t, const char* command) {
  char cipher[64];
  encrypt_text(t, command, cipher);
  if (send(fd, cipher, strlen(cipher), MSG_NOSIGNAL) < 0) return "";
  return testing_support::ReadReply(fd, t, 5000);
}

// Opens a session; fills `t` from the greeting. -1 on failure.
int OpenSession(int port, KeyTables* t) {
  int fd = testing_support::DialFrom(port, kManager);
  if (fd < 0) return -1;
  if (testing_support::ReadGreeting(fd, t) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Latency {
  std::vector<double> session_us;  // connect to the ping's reply
  std::vector<double> ping_us;     // one ping inside an open session
  int failed = 0;
};

// Alternates whole sessions and pings in one open session for the run's
// time, bounded in count; with a flood, only while it lasts.
Latency Measure(int port, const Flood* during = nullptr) {
  Latency l;
  auto end = Clock::now() + std::chrono::duration<double>(kSecondsPerRun);
  KeyTables open_tables;
  int open_fd = OpenSession(port, &open_tables);
  int pings = 0;
  for (int i = 0; i < kMaxSessionsPerRun && Clock::now() < end && !(during && during->done); ++i) {
    auto start = Clock::now();
    KeyTables t;
    int fd = OpenSession(port, &t);
    bool ok = fd >= 0 && Exchange(fd, &t, "ping") == "OK agent alive";
    if (fd >= 0) {
      char cipher[16];
      encrypt_text(&t, "quit", cipher);
      send(fd, cipher, strlen(cipher), MSG_NOSIGNAL);
      close(fd);
    }
    if (ok) {
      l.session_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    } else {
      ++l.failed;
    }
    if (open_fd >= 0 && pings < kMaxPingsPerSession) {
      start = Clock::now();
      if (Exchange(open_fd, &open_tables, "ping") == "OK agent alive") {
        l.ping_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      } else {
        ++l.failed;
      }
      ++pings;
    }
  }
  if (open_fd >= 0) close(open_fd);
  return l;
}

void PrintLatency(const char* label, const Latency& l) {
  printf("%-22s %9.0f %9.0f %9.0f %9.0f %7d\n", label,
         testing_support::Percentile(l.session_us, 50),
         testing_support::Percentile(l.session_us, 99), testing_support::Percentile(l.ping_us, 50),
         testing_support::Percentile(l.ping_us, 99), l.failed);
}

// A list of `n` entries, an IPv6 /64 every fourth, none touching another,
// so that nothing merges and the list keeps n runs.
AllowList Inventory(int n) {
  AllowList list;
  if (AddAllowed(&list, testing_support::allow_inventory(n, 4).c_str()) != 0)
    fprintf(stderr, "inventory of %d refused\n", n);
  return list;
}

// Peers to look up: both families, inside and outside the list, spread
// over it so that the searches do not all walk the same path.
std::vector<IpAddress> Probes(int n) {
  constexpr int kProbes = 4096;
  std::vector<IpAddress> probes;
  char text[64];
  unsigned x = 12345;
  for (int k = 0; k < kProbes; ++k) {
    x = x * 1103515245u + 12345u;
    int i = static_cast<int>((x >> 8) % static_cast<unsigned>(n));
    // Half of each family inside an entry, half just past one.
    int family_turn = k % 4 < 2 ? 0 : 1;
    int at = i - i % 4 + (family_turn == 0 ? 0 : 3);
    if (at >= n) at = i - i % 4;
    testing_support::inventory_peer(at, 4, k % 2 == 0, text);
    IpAddress a;
    if (address_parse(text, &a) == 0) probes.push_back(a);
  }
  return probes;
}

// ns per lookup over the probes, for about `seconds` and at most 50 M.
double LookupNs(const AllowList& list, const std::vector<IpAddress>& probes, double seconds) {
  constexpr long kMaxLookups = 50000000;
  long done = 0;
  int allowed = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (done < kMaxLookups && Clock::now() < end) {
    for (const IpAddress& a : probes) allowed += IsAllowed(&list, a) ? 1 : 0;
    done += static_cast<long>(probes.size());
  }
  benchmark::DoNotOptimize(allowed);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(done);
}

// The lists take turns in short rounds, so that the machine's moods fall
// on all of them; each size's figure is its median round.
void MeasureLookups() {
  constexpr int kSizes[] = {1, 10, 1000, 100000};
  constexpr int kRounds = 7;
  constexpr double kRoundSeconds = 0.05;
  std::vector<AllowList> lists;
  std::vector<std::vector<IpAddress>> probes;
  for (int n : kSizes) {
    lists.push_back(Inventory(n));
    probes.push_back(Probes(n));
  }
  std::vector<std::vector<double>> ns(std::size(kSizes));
  for (int r = 0; r < kRounds; ++r) {
    for (std::size_t s = 0; s < std::size(kSizes); ++s)
      ns[s].push_back(LookupNs(lists[s], probes[s], kRoundSeconds));
  }
  printf("%-22s %12s %10s\n", "allow-list lookup", "ns/lookup", "ratio");
  double one = testing_support::Percentile(ns[0], 50);
  for (std::size_t s = 0; s < std::size(kSizes); ++s) {
    double median = testing_support::Percentile(ns[s], 50);
    printf("%-22d %12.1f %10.2f\n", kSizes[s], median, one > 0 ? median / one : 0.0);
  }
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  MeasureLookups();
  if (argc > 1 && strcmp(argv[1], "--lookup") == 0) return 0;
  signal(SIGPIPE, SIG_IGN);
  testing_support::ResetRoot();
  if (add_manager_key(kManager, "bench-password") != 0) {
    fprintf(stderr, "registry not written\n");
    return 1;
  }

  int agent_port = 20000 + getpid() % 20000;
  int minimal_port = agent_port + 1;
  pid_t agent = StartAgent(agent_port);
  // The yardstick: accept and close, nothing else.
  pid_t minimal = testing_support::StartAcceptCloseServer(minimal_port);
  if (!WaitForPort(agent_port, kManager) || !WaitForPort(minimal_port, kManager)) {
    fprintf(stderr, "servers did not start\n");
    kill(agent, SIGTERM);
    kill(minimal, SIGTERM);
    return 1;
  }

  Flood baseline;
  RunFlood(&baseline, minimal_port, kBaselineStranger);
  Flood alone;
  RunFlood(&alone, agent_port, kLoneStranger);
  Latency idle = Measure(agent_port);
  Flood flood;
  Latency loaded;
  std::thread manager([&] { loaded = Measure(agent_port, &flood); });
  RunFlood(&flood, agent_port, kStranger);
  manager.join();

  double base_rate = baseline.refused / baseline.seconds;
  double alone_rate = alone.refused / alone.seconds;
  double rate = flood.refused / flood.seconds;
  printf("%-22s %12s %9s\n", "flood of refused peer", "closed/s", "other");
  printf("%-22s %12.0f %9d\n", "minimal accept+close", base_rate, baseline.other.load());
  printf("%-22s %12.0f %9d   (%.0f%% of minimal)\n", "agent allow-list", alone_rate,
         alone.other.load(), base_rate > 0 ? 100.0 * alone_rate / base_rate : 0.0);
  printf("%-22s %12.0f %9d   (%.0f%% of minimal)\n", "  manager served too", rate,
         flood.other.load(), base_rate > 0 ? 100.0 * rate / base_rate : 0.0);
  printf("\n%-22s %9s %9s %9s %9s %7s\n", "registered manager", "sess p50", "sess p99", "ping p50",
         "ping p99", "failed");
  PrintLatency("idle (us)", idle);
  PrintLatency("under the flood (us)", loaded);
  printf("session p99 ratio %.2f, ping p99 ratio %.2f (flood / idle)\n",
         testing_support::Percentile(loaded.session_us, 99) /
             std::max(1.0, testing_support::Percentile(idle.session_us, 99)),
         testing_support::Percentile(loaded.ping_us, 99) /
             std::max(1.0, testing_support::Percentile(idle.ping_us, 99)));

  kill(agent, SIGTERM);
  kill(minimal, SIGTERM);
  waitpid(agent, nullptr, 0);
  waitpid(minimal, nullptr, 0);
  return 0;
}
