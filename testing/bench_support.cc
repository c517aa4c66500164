#include "testing/bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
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

#include "testing/test_support.h"

namespace testing_support {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Runs in the forked server: a listening socket or the end of it.
int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    perror("minimal server");
    _exit(1);
  }
  return fd;
}

[[noreturn]] void ForkServer(int port) {
  int lfd = Listen(port);
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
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

[[noreturn]] void AcceptCloseServer(int port) {
  int lfd = Listen(port);
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) close(c);
  }
}

}  // namespace

pid_t StartForkServer(int port) {
  pid_t pid = fork();
  if (pid == 0) ForkServer(port);
  return pid;
}

pid_t StartAcceptCloseServer(int port) {
  pid_t pid = fork();
  if (pid == 0) AcceptCloseServer(port);
  return pid;
}

pid_t ForkProgram(const std::vector<std::string>& args) {
  // Built before the fork: the child only execs.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

pid_t ForkAgent(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {BinPath("agent"),     "-d", "-n",
                                   std::to_string(port), "-u", getuid() == 0 ? "root" : ""};
  args.insert(args.end(), extra.begin(), extra.end());
  return ForkProgram(args);
}

int DialFrom(int port, const char* source, int timeout_s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeout_s > 0) {
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

ClientRun RunClients(int clients, double seconds, int max_sessions,
                     const std::function<double()>& session) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> started{0};
  std::atomic<int> failed{0};
  // One vector per client, so that the clients never wait on each other.
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  auto begin = Clock::now();
  auto end = begin + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (Clock::now() < end && started.fetch_add(1) < max_sessions) {
        double us = session();
        if (us < 0) {
          failed.fetch_add(1);
        } else {
          lat[static_cast<size_t>(c)].push_back(us);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ClientRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  run.failed = failed.load();
  for (auto& v : lat) run.us.insert(run.us.end(), v.begin(), v.end());
  return run;
}

double Percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(pct) / 100)];
}

long ProcStatusField(pid_t pid, const char* name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  size_t len = strlen(name);
  char line[256];
  long value = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, name, len) == 0 && line[len] == ':' &&
        sscanf(line + len + 1, "%ld", &value) == 1)
      break;
  }
  fclose(f);
  return value;
}

int ReadProcStat(pid_t pid, ProcStat* out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  char text[1024];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  // Fields after the command name, which ends at the last ')' (a name may
  // hold spaces and parentheses itself).
  const char* p = strrchr(text, ')');
  if (!p) return -1;
  unsigned long minflt = 0, cminflt = 0, utime = 0, stime = 0;
  long cutime = 0, cstime = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %lu %lu %*u %*u %lu %lu %ld %ld", &minflt,
             &cminflt, &utime, &stime, &cutime, &cstime) != 6)
    return -1;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  out->minor_faults = static_cast<double>(minflt);
  out->child_minor_faults = static_cast<double>(cminflt);
  out->cpu_s = static_cast<double>(utime + stime) / ticks;
  out->child_cpu_s = static_cast<double>(cutime + cstime) / ticks;
  return 0;
}

ServerUsage ReadServerUsage(pid_t pid) {
  // The server, what it reaped, and its live children with what they
  // reaped: an agent's sessions are the children of its session forker.
  std::vector<pid_t> all = LiveChildren(pid);
  all.insert(all.begin(), pid);
  ServerUsage u;
  for (pid_t p : all) {
    ProcStat st;
    if (ReadProcStat(p, &st) != 0) continue;
    u.cpu_ms += (st.cpu_s + st.child_cpu_s) * 1000.0;
    u.faults += st.minor_faults + st.child_minor_faults;
  }
  return u;
}

}  // namespace testing_support
