// Whole manager sessions per second against the built agent, next to a
// minimal fork-per-connection server measured in the same run.
//
// A session: connect, read the 15-byte greeting, send one enciphered
// "ping", read the reply, send "quit", close. Each run is bounded in time
// and count. Prints sessions/s and p50/p99 of the time to the greeting at
// 1, 8 and 32 concurrent clients, and the listener's resident memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSecondsPerRun = 2.0;
constexpr int kMaxSessionsPerRun = 40000;

int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    perror("minimal server");
    _exit(1);
  }
  return fd;
}

// The yardstick: accept, fork, greet, answer one message, exit.
[[noreturn]] void MinimalServer(int port) {
  signal(SIGCHLD, SIG_IGN);  // children reaped by the kernel
  int lfd = Listen(port);
  for (;;) {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    if (fork() == 0) {
      close(lfd);
      send(c, "READY 31415926\n", 15, MSG_NOSIGNAL);
      char buf[8192];
      if (recv(c, buf, sizeof buf, 0) > 0) send(c, "tEW167mH3kPL167k6VgP3", 21, MSG_NOSIGNAL);
      recv(c, buf, sizeof buf, 0);
      close(c);
      _exit(0);
    }
    close(c);
  }
}

// Extra agent options (such as -L 0) come from the bench's command line.
pid_t StartAgent(int port, char** extra) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string bin = std::string(AGENT_BIN_DIR) + "/agent";
    std::string p = std::to_string(port);
    std::string log = std::string(AGENT_ROOT) + "/var/opt/feltwig/log/bench.log";
    std::vector<const char*> argv = {bin.c_str(), "-d",        "-n", p.c_str(),
                                     "-l",        log.c_str(), "-u", getuid() == 0 ? "root" : ""};
    for (; *extra; ++extra) argv.push_back(*extra);
    argv.push_back(nullptr);
    execv(bin.c_str(), const_cast<char**>(argv.data()));
    _exit(127);
  }
  return pid;
}

// One session; returns the microseconds to the greeting, or -1.
double Session(int port, const char* source) {
  auto start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double greeting_us = -1;
  char buf[1024];
  size_t got = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    while (got < 15) {
      ssize_t n = recv(fd, buf + got, 15 - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == 15) {
      greeting_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      buf[14] = '\0';
      KeyTables t;
      make_key_tables(buf + 6, &t);
      char cipher[64];
      encrypt_text(&t, "ping", cipher);
      send(fd, cipher, strlen(cipher), MSG_NOSIGNAL);
      if (recv(fd, buf, sizeof buf, 0) <= 0) greeting_us = -1;
      encrypt_text(&t, "quit", cipher);
      send(fd, cipher, strlen(cipher), MSG_NOSIGNAL);
    }
  }
  close(fd);
  return greeting_us;
}

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failed = 0;
};

Figures Run(int port, int clients, const char* source) {
  std::atomic<int> started{0};
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<int> failed{0};
  auto begin = Clock::now();
  auto end = begin + std::chrono::duration<double>(kSecondsPerRun);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (Clock::now() < end && started.fetch_add(1) < kMaxSessionsPerRun) {
        double us = Session(port, source);
        if (us < 0) {
          failed.fetch_add(1);
        } else {
          lat[static_cast<size_t>(c)].push_back(us);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failed = failed.load();
  if (!all.empty()) {
    f.per_second = static_cast<double>(all.size()) / seconds;
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

long RssKb(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "VmRSS: %ld", &kb) == 1) break;
  }
  fclose(f);
  return kb;
}

}  // namespace

int main(int, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string root = AGENT_ROOT;
  mkdir((root + "/var").c_str(), 0755);
  for (const char* d : {"/var/opt", "/var/opt/feltwig", "/var/opt/feltwig/log", "/opt",
                        "/opt/feltwig", "/opt/feltwig/agent", "/opt/feltwig/agent/data"}) {
    mkdir((root + d).c_str(), 0755);
  }
  // Five records of other managers: every session's lookup reads them all.
  unlink(kRegistryPath);
  for (int i = 0; i < 5; ++i) {
    std::string m = "10.0.0." + std::to_string(i + 1);
    if (add_manager_key(m.c_str(), "bench-password") != 0)
      fprintf(stderr, "registry not written\n");
  }

  int agent_port = 20000 + getpid() % 20000;
  int minimal_port = agent_port + 1;
  pid_t agent = StartAgent(agent_port, argv + 1);
  pid_t minimal = fork();
  if (minimal == 0) MinimalServer(minimal_port);
  if (testing_support::WaitForPort(agent_port, -1, 5000) != 0 ||
      testing_support::WaitForPort(minimal_port, -1, 5000) != 0) {
    fprintf(stderr, "servers did not start\n");
    kill(agent, SIGTERM);
    kill(minimal, SIGTERM);
    return 1;
  }

  printf("%-8s %-9s %12s %10s %10s %7s\n", "clients", "server", "sessions/s", "p50 us", "p99 us",
         "failed");
  int level = 0;
  for (int clients : {1, 8, 32}) {
    // A source address per run keeps TIME_WAIT entries from piling up.
    char src_agent[32], src_min[32];
    snprintf(src_agent, sizeof src_agent, "127.0.1.%d", 10 + level);
    snprintf(src_min, sizeof src_min, "127.0.1.%d", 20 + level);
    ++level;
    Figures m = Run(minimal_port, clients, src_min);
    Figures a = Run(agent_port, clients, src_agent);
    printf("%-8d %-9s %12.0f %10.0f %10.0f %7d\n", clients, "minimal", m.per_second, m.p50_us,
           m.p99_us, m.failed);
    printf("%-8d %-9s %12.0f %10.0f %10.0f %7d   (%.0f%% of minimal)\n", clients, "agent",
           a.per_second, a.p50_us, a.p99_us, a.failed,
           m.per_second > 0 ? 100.0 * a.per_second / m.per_second : 0.0);
  }
  printf("listener resident memory: %ld kB\n", RssKb(agent));

  kill(agent, SIGTERM);
  kill(minimal, SIGTERM);
  waitpid(agent, nullptr, 0);
  waitpid(minimal, nullptr, 0);
  return 0;
}
