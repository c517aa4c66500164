// agentctl's fleet mode at scale: TARGETS distinct loopback addresses
// (127.x.y.z, all on one port) served by one fake_agent process that
// answers "ping" after DELAY_MS. Prints agentctl's wall time, peak resident
// memory and CPU per target beside the floor the fake sets (targets ÷
// concurrency × delay), and the same at a tenth of the fleet, so that a
// per-target cost that grows with the fleet shows as a ratio.
//
//   fleet_scale_bench [TARGETS [JOBS [DELAY_MS]]]   (100000 4096 20)
//
// Bounded: the fake ends by itself after its time, each agentctl run by
// its time-outs and the list's length.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/config.h"
#include "testing/test_support.h"

namespace {

// The i-th target: 127.a.b.c with c in 1..250, so no address ends in 0 or 255.
void Address(int i, char* out, std::size_t size) {
  snprintf(out, size, "127.%d.%d.%d", 1 + i / (250 * 256), (i / 250) % 256, 1 + i % 250);
}

struct Run {
  double wall_s = 0;
  double cpu_s = 0;
  long max_rss_kb = 0;
  int status = -1;
  int ok = 0;
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int CountOk(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  char line[512];
  int n = 0;
  while (fgets(line, sizeof line, f) != nullptr) n += strstr(line, " OK agent alive") != nullptr;
  fclose(f);
  return n;
}

Run RunCtl(const std::string& list, int jobs, const std::string& out) {
  Run r;
  fflush(stdout);
  double t0 = Now();
  pid_t pid = fork();
  if (pid == 0) {
    FILE* o = freopen(out.c_str(), "w", stdout);
    FILE* i = freopen("/dev/null", "r", stdin);
    (void)o;
    (void)i;
    std::string bin = std::string(AGENT_BIN_DIR) + "/agentctl";
    std::string j = std::to_string(jobs);
    execl(bin.c_str(), bin.c_str(), "--hosts", list.c_str(), "-j", j.c_str(), "--connect-timeout",
          "10", "--reply-timeout", "10", "ping", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &st, 0, &ru) != pid) return r;
  r.wall_s = Now() - t0;
  r.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.max_rss_kb = ru.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.ok = CountOk(out);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int targets = argc > 1 ? atoi(argv[1]) : 100000;
  int jobs = argc > 2 ? atoi(argv[2]) : 4096;
  int delay = argc > 3 ? atoi(argv[3]) : 20;
  if (targets < 10 || targets > 1000000 || jobs < 1 || delay < 0) {
    fprintf(stderr, "usage: fleet_scale_bench [TARGETS [JOBS [DELAY_MS]]]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string tmp = testing_support::Root() + "/tmp";
  testing_support::MakeDirs(tmp);
  // Free on every address, as the fake binds it.
  int port = testing_support::FreePort();

  int ready[2];
  if (pipe(ready) != 0) return 1;
  fflush(stdout);
  pid_t fake = fork();
  if (fake == 0) {
    dup2(ready[1], STDOUT_FILENO);
    close(ready[0]);
    std::string bin = std::string(AGENT_BIN_DIR) + "/fake_agent";
    std::string p = std::to_string(port), d = std::to_string(delay);
    execl(bin.c_str(), bin.c_str(), p.c_str(), d.c_str(), "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  char word[16] = "";
  ssize_t got = read(ready[0], word, sizeof word - 1);
  close(ready[0]);
  if (got <= 0) {
    fprintf(stderr, "fake_agent did not start\n");
    return 1;
  }

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  printf("fake agent: 0.0.0.0:%d, reply after %d ms; open-file limit %llu (hard)\n", port, delay,
         static_cast<unsigned long long>(rl.rlim_max));
  printf("%-22s %8s %8s %8s %7s %10s %12s %10s\n", "run", "targets", "wall s", "floor s", "ratio",
         "peak RSS", "CPU/target", "replies");
  for (int n : {targets / 10, targets}) {
    std::string list = tmp + "/fleet-scale-hosts";
    FILE* f = fopen(list.c_str(), "we");
    if (f == nullptr) return 1;
    char addr[32];
    for (int i = 0; i < n; ++i) {
      Address(i, addr, sizeof addr);
      fprintf(f, "%s:%d\n", addr, port);
    }
    fclose(f);
    std::string out = tmp + "/fleet-scale-out";
    Run r = RunCtl(list, jobs, out);
    int concurrency = jobs < n ? jobs : n;
    double floor_s = static_cast<double>(n) / concurrency * delay / 1000.0;
    char name[48];
    snprintf(name, sizeof name, "-j %d, %d ms", jobs, delay);
    printf("%-22s %8d %8.2f %8.2f %7.2f %7.1f MB %9.1f us %6d/%d%s\n", name, n, r.wall_s, floor_s,
           floor_s > 0 ? r.wall_s / floor_s : 0.0, static_cast<double>(r.max_rss_kb) / 1024.0,
           r.cpu_s / n * 1e6, r.ok, n, r.status == 0 ? "" : " (exit status not 0)");
    fflush(stdout);
    unlink(list.c_str());
    unlink(out.c_str());
  }
  kill(fake, SIGTERM);
  rusage ru{};
  wait4(fake, nullptr, 0, &ru);
  double fake_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  printf("fake agent: %.1f us of CPU per target (both runs)\n",
         fake_cpu / (targets + targets / 10) * 1e6);
  return 0;
}
