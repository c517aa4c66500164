// agentctl's fleet mode at scale: TARGETS distinct loopback addresses
// (127.x.y.z, all on one port) served by fake_agent, which answers "ping"
// after DELAY_MS. For each fleet size (a hundredth, a tenth and all of
// TARGETS) prints agentctl's wall time, its CPU per target (its own and its
// workers', from wait4), its peak resident memory (the largest of its
// processes) and the fake's CPU per target, beside the floor the fake's
// delay sets (targets ÷ concurrency × delay).
//
// With --tls the same fleets again over TLS, each agent pinned in a
// known-agents file, against the fake speaking TLS 1.3 with a key of its
// own; and beside them tls_client_floor, the handshakes alone in one
// process. --cores 1,2 runs each on the first N cores (sched_setaffinity;
// the fake stays free); --ctl runs another agentctl build beside this one,
// in the same run (one that knows --plain, which the plain fleets pass).
//
//   fleet_scale_bench [--tls] [--cores LIST] [--ctl PATH] [--fake-procs N]
//                     [--sizes LIST] [TARGETS [JOBS [DELAY_MS]]]  (100000 4096 20)
//
// --sizes runs those fleet sizes in place of TARGETS' three.
//
// Bounded: the fake ends by itself after its time, each agentctl run by
// its time-outs and the list's length.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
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
#include "testing/bench_support.h"
#include "testing/test_support.h"
#include "transport/keys.h"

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
  double fake_ms = 0;
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int CountLines(const std::string& path, const char* what) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  char line[512];
  int n = 0;
  while (fgets(line, sizeof line, f) != nullptr) n += strstr(line, what) != nullptr;
  fclose(f);
  return n;
}

// Runs `args` with standard output into `out`, on the first `cores` CPUs
// (0: wherever), measuring it and the fake's CPU meanwhile.
Run Measure(const std::vector<std::string>& args, const std::string& out, int cores, pid_t fake) {
  Run r;
  fflush(stdout);
  double fake0 = testing_support::ReadServerUsage(fake).cpu_ms;
  double t0 = Now();
  pid_t pid = fork();
  if (pid == 0) {
    if (cores > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    FILE* o = freopen(out.c_str(), "w", stdout);
    FILE* i = freopen("/dev/null", "r", stdin);
    (void)o;
    (void)i;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &st, 0, &ru) != pid) return r;
  r.wall_s = Now() - t0;
  r.fake_ms = testing_support::ReadServerUsage(fake).cpu_ms - fake0;
  r.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.max_rss_kb = ru.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Starts fake_agent on `port` (with TLS when `cert` is given); returns its
// pid once it listens, or -1.
pid_t StartFake(int port, int delay, const std::string& cert, const std::string& key, int procs) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  fflush(stdout);
  pid_t fake = fork();
  if (fake == 0) {
    dup2(ready[1], STDOUT_FILENO);
    close(ready[0]);
    std::string bin = std::string(AGENT_BIN_DIR) + "/fake_agent";
    std::string p = std::to_string(port), d = std::to_string(delay), n = std::to_string(procs);
    // Longer than a sweep of every size on a busy machine; the bench ends
    // it with SIGTERM when done.
    std::vector<const char*> argv = {bin.c_str(), p.c_str(), d.c_str(),
                                     "7200",      "--procs", n.c_str()};
    if (!cert.empty()) argv.insert(argv.end(), {"--tls", cert.c_str(), key.c_str()});
    argv.push_back(nullptr);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(ready[1]);
  char word[16] = "";
  ssize_t got = read(ready[0], word, sizeof word - 1);
  close(ready[0]);
  return got > 0 ? fake : -1;
}

void Stop(pid_t fake) {
  if (fake <= 0) return;
  kill(fake, SIGTERM);
  waitpid(fake, nullptr, 0);
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p != '\0';) {
    char* end;
    long v = strtol(p, &end, 10);
    if (end == p) break;
    out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool tls = false;
  std::vector<int> cores = {0};
  std::string other_ctl;
  int fake_procs = 1;
  std::vector<int> numbers, sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0)
      tls = true;
    else if (std::strcmp(argv[i], "--cores") == 0 && i + 1 < argc)
      cores = ParseList(argv[++i]);
    else if (std::strcmp(argv[i], "--ctl") == 0 && i + 1 < argc)
      other_ctl = argv[++i];
    else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc)
      sizes = ParseList(argv[++i]);
    else if (std::strcmp(argv[i], "--fake-procs") == 0 && i + 1 < argc)
      fake_procs = atoi(argv[++i]);
    else
      numbers.push_back(atoi(argv[i]));
  }
  int targets = numbers.size() > 0 ? numbers[0] : 100000;
  int jobs = numbers.size() > 1 ? numbers[1] : 4096;
  int delay = numbers.size() > 2 ? numbers[2] : 20;
  if (targets < 10 || targets > 1000000 || jobs < 1 || delay < 0 || cores.empty() ||
      fake_procs < 1) {
    fprintf(stderr,
            "usage: fleet_scale_bench [--tls] [--cores LIST] [--ctl PATH] [--fake-procs N] "
            "[--sizes LIST] [TARGETS [JOBS [DELAY_MS]]]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string tmp = testing_support::Root() + "/tmp";
  testing_support::MakeDirs(tmp);
  // No manager key or known agents of the user's: only the bench's.
  setenv("XDG_CONFIG_HOME", (tmp + "/fleet-scale-config").c_str(), 1);

  int plain_port = testing_support::FreePort();
  pid_t plain_fake = StartFake(plain_port, delay, "", "", fake_procs);
  int tls_port = -1;
  pid_t tls_fake = -1;
  char fingerprint[kFingerprintSize] = "";
  std::string key_dir = tmp + "/fleet-scale-key";
  if (tls) {
    char err[512];
    if (make_host_key(key_dir.c_str(), {"agent.key", "agent.crt", true}, fingerprint, err) < 0) {
      fprintf(stderr, "fleet_scale_bench: %s\n", err);
      return 1;
    }
    tls_port = testing_support::FreePort();
    tls_fake =
        StartFake(tls_port, delay, key_dir + "/agent.crt", key_dir + "/agent.key", fake_procs);
  }
  if (plain_fake < 0 || (tls && tls_fake < 0)) {
    fprintf(stderr, "fake_agent did not start\n");
    Stop(plain_fake);
    Stop(tls_fake);
    return 1;
  }

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  printf("fake agent: %d process(es), reply after %d ms; -j %d; open-file limit %llu (hard)\n",
         fake_procs, delay, jobs, static_cast<unsigned long long>(rl.rlim_max));
  printf("%-16s %5s %8s %8s %8s %10s %12s %11s %9s\n", "run", "cores", "targets", "wall s",
         "floor s", "peak RSS", "CPU/target", "fake/target", "done");
  std::string ctl = std::string(AGENT_BIN_DIR) + "/agentctl";
  std::string floor_bin = std::string(AGENT_BIN_DIR) + "/tls_client_floor";
  std::string list = tmp + "/fleet-scale-hosts", known = tmp + "/fleet-scale-known";
  std::string out = tmp + "/fleet-scale-out";
  if (sizes.empty()) sizes = {targets / 100, targets / 10, targets};
  for (int n : sizes) {
    if (n < 10 || n > 1000000) continue;
    for (bool over_tls : {false, true}) {
      if (over_tls && !tls) continue;
      int port = over_tls ? tls_port : plain_port;
      FILE* f = fopen(list.c_str(), "we");
      FILE* k = fopen(known.c_str(), "we");
      if (f == nullptr || k == nullptr) return 1;
      char addr[32];
      for (int i = 0; i < n; ++i) {
        Address(i, addr, sizeof addr);
        fprintf(f, "%s:%d\n", addr, port);
        if (over_tls) fprintf(k, "%s:%d %s\n", addr, port, fingerprint);
      }
      fclose(f);
      fclose(k);
      struct Kind {
        const char* name;
        std::vector<std::string> args;
        const char* done;
      };
      std::string j = std::to_string(jobs);
      std::vector<std::string> ctl_args = {
          "--hosts",         list, "-j",  j, "--known", known, "--connect-timeout", "10",
          "--reply-timeout", "10", "ping"};
      // The plain fake has no pins: agentctl speaks TLS unless told.
      if (!over_tls) ctl_args.insert(ctl_args.begin(), "--plain");
      std::vector<Kind> kinds;
      std::vector<std::string> a = {ctl};
      a.insert(a.end(), ctl_args.begin(), ctl_args.end());
      kinds.push_back({over_tls ? "agentctl tls" : "agentctl plain", a, " OK agent alive"});
      if (!other_ctl.empty()) {
        a[0] = other_ctl;
        kinds.push_back({over_tls ? "other tls" : "other plain", a, " OK agent alive"});
      }
      if (over_tls)
        kinds.push_back({"handshake floor", {floor_bin, list, j, fingerprint}, "handshakes"});
      for (const Kind& kind : kinds) {
        for (int c : cores) {
          Run r = Measure(kind.args, out, c, over_tls ? tls_fake : plain_fake);
          int done = kind.done[0] == ' ' ? CountLines(out, kind.done)
                                         : atoi(testing_support::ReadFile(out).c_str());
          int concurrency = jobs < n ? jobs : n;
          double floor_s = static_cast<double>(n) / concurrency * delay / 1000.0;
          char where[8];
          snprintf(where, sizeof where, "%s", c > 0 ? std::to_string(c).c_str() : "all");
          printf("%-16s %5s %8d %8.2f %8.2f %7.1f MB %9.1f us %8.1f us %6d/%d%s\n", kind.name,
                 where, n, r.wall_s, floor_s, static_cast<double>(r.max_rss_kb) / 1024.0,
                 r.cpu_s / n * 1e6, r.fake_ms / n * 1e3, done, n,
                 r.status == 0 ? "" : " (exit status not 0)");
          fflush(stdout);
        }
      }
    }
  }
  unlink(list.c_str());
  unlink(known.c_str());
  unlink(out.c_str());
  Stop(plain_fake);
  Stop(tls_fake);
  return 0;
}
