// The allow-list under a flood: how many connections per second the agent
// refuses from an address outside its list, next to a minimal accept-and-
// close server measured in the same run, and what a registered manager's
// ping costs meanwhile against the same agent idle.
//
// Every loop is bounded in time and count. Prints refusals/s (and the
// ratio to the minimal server), and p50/p99 of a whole manager session
// (connect, greeting, ping, reply) and of a ping inside an open session,
// idle and under the flood.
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

#include "cipher/codec.h"
#include "common/config.h"
#include "common/paths.h"
#include "registry/update.h"
#include "testing/bench_support.h"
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
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  buf[n] = '\0';
  char plain[kPlainTextSize];
  return decrypt_text(t, buf, plain) == 0 ? plain : "";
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

}  // namespace

int main() {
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
