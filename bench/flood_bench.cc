// The listener under a flood of connections over its per-peer limit, next
// to the same agent idle, in one run.
//
// Prints the refusals per second the listener sustains, a registered
// manager's whole-session ping (connect, greeting, "ping", reply) p50/p99
// on the idle agent and during the flood, and the listener's voluntary
// context switches over an idle stretch (its wake-ups). Every loop is
// bounded in count and time; all traffic stays on loopback.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
constexpr double kFloodSeconds = 4.0;
constexpr long kMaxFloodConnections = 400000;
constexpr int kPings = 300;
constexpr int kFloodThreads = 2;
const char* const kManager = "127.0.0.2";
const char* const kPerPeer = "4";

pid_t StartAgent(int port) {
  std::string log = std::string(AGENT_ROOT) + "/var/opt/feltwig/log/flood-bench.log";
  // A few sessions per address: the flooding addresses hold theirs, so
  // every further connection from them is refused.
  return testing_support::ForkAgent(port, {"-l", log, "-s", kPerPeer});
}

// A whole ping session of the registered manager; microseconds, or -1.
double Ping(int port) {
  auto start = Clock::now();
  int fd = testing_support::DialFrom(port, kManager);
  if (fd < 0) {
    if (getenv("FLOOD_DEBUG")) perror("connect");
    return -1;
  }
  KeyTables t;
  double us = -1;
  bool greeted = testing_support::ReadGreeting(fd, &t) == 0;
  if (getenv("FLOOD_DEBUG") && !greeted) fprintf(stderr, "no whole greeting\n");
  if (greeted) {
    char cipher[64];
    encrypt_text(&t, "ping", cipher);
    send(fd, cipher, strlen(cipher), MSG_NOSIGNAL);
    if (!testing_support::ReadReply(fd, &t, 5000).empty())
      us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    encrypt_text(&t, "quit", cipher);
    send(fd, cipher, strlen(cipher), MSG_NOSIGNAL);
  }
  close(fd);
  return us;
}

struct Latency {
  double p50 = 0, p99 = 0;
  int failed = 0;
};

Latency Pings(int port, const std::atomic<bool>* until_false) {
  std::vector<double> all;
  int failed = 0;
  for (int i = 0; i < kPings && (until_false == nullptr || until_false->load()); ++i) {
    double us = Ping(port);
    if (us < 0) {
      ++failed;
    } else {
      all.push_back(us);
    }
  }
  Latency l;
  l.failed = failed;
  l.p50 = testing_support::Percentile(all, 50);
  l.p99 = testing_support::Percentile(all, 99);
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int idle_seconds = argc > 1 ? atoi(argv[1]) : 20;
  if (idle_seconds < 0 || idle_seconds > 120) idle_seconds = 20;
  testing_support::ResetRoot();
  if (add_manager_key(kManager, "bench-password") != 0) fprintf(stderr, "registry not written\n");

  int port = 20000 + getpid() % 20000;
  pid_t agent = StartAgent(port);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = Ping(port) >= 0;
    if (!up) usleep(10000);
  }
  if (!up) {
    fprintf(stderr, "agent did not start\n");
    kill(agent, SIGTERM);
    waitpid(agent, nullptr, 0);
    return 1;
  }

  // Wake-ups of the idle listener.
  usleep(500000);
  long before = testing_support::ProcStatusField(agent, "voluntary_ctxt_switches");
  sleep(static_cast<unsigned>(idle_seconds));
  long after = testing_support::ProcStatusField(agent, "voluntary_ctxt_switches");
  printf("idle listener: %ld voluntary context switches in %d s\n", after - before, idle_seconds);

  Latency idle = Pings(port, nullptr);

  // Each flooding address first takes all its sessions and keeps them.
  char sources[kFloodThreads][32];
  std::vector<int> held;
  for (int t = 0; t < kFloodThreads; ++t) {
    snprintf(sources[t], sizeof sources[t], "127.0.0.%d", 20 + t);
    for (int i = 0; i < atoi(kPerPeer); ++i) {
      int fd = testing_support::DialFrom(port, sources[t]);
      char greeting[15];
      if (fd >= 0 && recv(fd, greeting, sizeof greeting, MSG_WAITALL) == 15) {
        held.push_back(fd);
      } else if (fd >= 0) {
        close(fd);
      }
    }
  }
  std::atomic<bool> flooding{true};
  std::atomic<long> refused{0}, started{0}, other{0};
  auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([&, t] {
      auto end = begin + std::chrono::duration<double>(kFloodSeconds);
      while (Clock::now() < end && started.fetch_add(1) < kMaxFloodConnections) {
        int fd = testing_support::DialFrom(port, sources[t]);
        if (fd < 0) {
          other.fetch_add(1);
          continue;
        }
        char c;
        // A refusal is a close with nothing sent.
        if (recv(fd, &c, 1, 0) == 0) {
          refused.fetch_add(1);
        } else {
          other.fetch_add(1);
        }
        close(fd);
      }
    });
  }
  usleep(200000);  // the flood is under way before the first ping
  Latency during = Pings(port, &flooding);
  flooding = false;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (int fd : held) close(fd);

  printf("flood: %ld refusals in %.1f s = %.0f refusals/s (%ld other outcomes)\n", refused.load(),
         seconds, static_cast<double>(refused.load()) / seconds, other.load());
  printf("%-14s %10s %10s %7s\n", "ping", "p50 us", "p99 us", "failed");
  printf("%-14s %10.0f %10.0f %7d\n", "idle agent", idle.p50, idle.p99, idle.failed);
  printf("%-14s %10.0f %10.0f %7d   (p50 x%.2f, p99 x%.2f of idle)\n", "during flood", during.p50,
         during.p99, during.failed, idle.p50 > 0 ? during.p50 / idle.p50 : 0.0,
         idle.p99 > 0 ? during.p99 / idle.p99 : 0.0);

  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  return 0;
}
