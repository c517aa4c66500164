// The listener under a flood of connections over its per-peer limit, next
// to the same agent idle, in one run.
//
// Prints the refusals per second the listener sustains, a registered
// manager's whole-session ping (connect, greeting, "ping", reply) p50/p99
// on the idle agent and during the flood, and the listener's voluntary
// context switches over an idle stretch (its wake-ups). Every loop is
// bounded in count and time; all traffic stays on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFloodSeconds = 4.0;
constexpr long kMaxFloodConnections = 400000;
constexpr int kPings = 300;
constexpr int kFloodThreads = 2;
const char* const kManager = "127.0.0.2";
const char* const kPerPeer = "4";

pid_t StartAgent(int port) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string bin = std::string(AGENT_BIN_DIR) + "/agent";
    std::string p = std::to_string(port);
    std::string log = std::string(AGENT_ROOT) + "/var/opt/feltwig/log/flood-bench.log";
    // A few sessions per address: the flooding addresses hold theirs, so
    // every further connection from them is refused.
    const char* argv[] = {bin.c_str(), "-d", "-n",     p.c_str(), "-l",
                          log.c_str(), "-s", kPerPeer, "-u",      getuid() == 0 ? "root" : "",
                          nullptr};
    execv(bin.c_str(), const_cast<char**>(argv));
    _exit(127);
  }
  return pid;
}

int ConnectFrom(int port, const char* source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A whole ping session of the registered manager; microseconds, or -1.
double Ping(int port) {
  auto start = Clock::now();
  int fd = ConnectFrom(port, kManager);
  if (fd < 0) {
    if (getenv("FLOOD_DEBUG")) perror("connect");
    return -1;
  }
  char buf[1024];
  size_t got = 0;
  while (got < 15) {
    ssize_t n = recv(fd, buf + got, 15 - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  double us = -1;
  if (getenv("FLOOD_DEBUG") && got != 15) fprintf(stderr, "greeting %zu\n", got);
  if (got == 15) {
    buf[14] = '\0';
    KeyTables t;
    make_key_tables(buf + 6, &t);
    char cipher[64];
    encrypt_text(&t, "ping", cipher);
    send(fd, cipher, strlen(cipher), MSG_NOSIGNAL);
    if (recv(fd, buf, sizeof buf, 0) > 0)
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
  std::sort(all.begin(), all.end());
  Latency l;
  l.failed = failed;
  if (!all.empty()) {
    l.p50 = all[all.size() / 2];
    l.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return l;
}

long VoluntarySwitches(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  char line[256];
  long n = -1;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
  }
  fclose(f);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int idle_seconds = argc > 1 ? atoi(argv[1]) : 20;
  if (idle_seconds < 0 || idle_seconds > 120) idle_seconds = 20;
  std::string root = AGENT_ROOT;
  for (const char* d : {"/var", "/var/opt", "/var/opt/feltwig", "/var/opt/feltwig/log", "/opt",
                        "/opt/feltwig", "/opt/feltwig/agent", "/opt/feltwig/agent/data"}) {
    mkdir((root + d).c_str(), 0755);
  }
  unlink(kRegistryPath);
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
  long before = VoluntarySwitches(agent);
  sleep(static_cast<unsigned>(idle_seconds));
  long after = VoluntarySwitches(agent);
  printf("idle listener: %ld voluntary context switches in %d s\n", after - before, idle_seconds);

  Latency idle = Pings(port, nullptr);

  // Each flooding address first takes all its sessions and keeps them.
  char sources[kFloodThreads][32];
  std::vector<int> held;
  for (int t = 0; t < kFloodThreads; ++t) {
    snprintf(sources[t], sizeof sources[t], "127.0.0.%d", 20 + t);
    for (int i = 0; i < atoi(kPerPeer); ++i) {
      int fd = ConnectFrom(port, sources[t]);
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
        int fd = ConnectFrom(port, sources[t]);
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
