// agentctl's fleet mode against 1000 targets (4 agents on loopback ports,
// each listed 250 times) with -j 64, next to a sequential loop of single
// agentctl calls measured in the same run.
//
// Each target is a whole session: connect, greeting, one enciphered "ping",
// its reply, "quit". Every run is bounded: the fleet runs by the list's
// length, the sequential loop by kSequentialCalls, each agentctl call by
// its own time-outs. Prints total time and sessions/s for each.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/paths.h"
#include "registry/update.h"
#include "testing/bench_support.h"
#include "testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAgents = 4;
constexpr int kLinesPerAgent = 250;
constexpr int kSequentialCalls = 100;
constexpr int kFleetRepeats = 3;
// The manager address the benchmark connects from (registered if it can be).
constexpr char kSource[] = "127.0.3.1";

pid_t StartAgent(int port) {
  std::string log = std::string(AGENT_ROOT) + "/var/opt/feltwig/log/fleet-bench.log";
  // -L 0: no log records, so that the figures are those of the wire. Every
  // session comes from one manager address: -s lifts the per-manager limit
  // (32), which -j 64 passes while ended sessions are still being reaped.
  return testing_support::ForkAgent(port, {"-l", log, "-L", "0", "-s", "256"});
}

// Runs agentctl with `args`, standard output into `out_path` (or nowhere).
// Returns its exit status, or -1.
int RunCtl(const std::vector<std::string>& args, const char* out_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int out =
        open(out_path ? out_path : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(out, 1);
    std::vector<char*> argv;
    std::string bin = std::string(AGENT_BIN_DIR) + "/agentctl";
    argv.push_back(bin.data());
    // The agents speak plain text.
    std::string plain = "--plain";
    argv.push_back(plain.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

int CountLines(const std::string& path, const char* what) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return 0;
  char line[1024];
  int n = 0;
  while (fgets(line, sizeof line, f)) n += strstr(line, what) != nullptr;
  fclose(f);
  return n;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::string root = AGENT_ROOT;
  testing_support::ResetRoot();
  bool registered = add_manager_key(kSource, "bench-password") == 0;

  std::vector<int> ports;
  std::vector<pid_t> agents;
  for (int i = 0; i < kAgents; ++i) {
    int port = testing_support::FreePort();
    ports.push_back(port);
    agents.push_back(StartAgent(port));
  }
  bool up = true;
  for (int port : ports) up = up && testing_support::WaitForPort(port, -1, 5000) == 0;
  std::string list = root + "/tmp/fleet-bench-hosts";
  std::string out = root + "/tmp/fleet-bench-out";
  if (FILE* f = up ? fopen(list.c_str(), "we") : nullptr) {
    for (int line = 0; line < kLinesPerAgent; ++line)
      for (int port : ports) fprintf(f, "127.0.0.1:%d\n", port);
    fclose(f);
  } else {
    up = false;
  }
  if (!up) {
    fprintf(stderr, "agents did not start\n");
    for (pid_t a : agents) kill(a, SIGTERM);
    return 1;
  }
  const char* expected = registered ? "OK agent alive" : "ERR not activation";
  int targets = kAgents * kLinesPerAgent;
  printf("%d targets (%d agents x %d lines), reply \"%s\"%s\n", targets, kAgents, kLinesPerAgent,
         expected, registered ? "" : " (registry not writable in this build)");
  printf("%-28s %10s %12s %10s\n", "run", "total s", "sessions/s", "replies");

  for (int jobs : {64, 8, 1}) {
    std::vector<double> times;
    int replies = 0;
    for (int r = 0; r < (jobs == 64 ? kFleetRepeats : 1); ++r) {
      auto t0 = Clock::now();
      int rc = RunCtl({"--hosts", list, "-j", std::to_string(jobs), "--source", kSource,
                       "--connect-timeout", "10", "--reply-timeout", "10", "ping"},
                      out.c_str());
      times.push_back(Seconds(t0, Clock::now()));
      replies = CountLines(out, expected);
      if (rc < 0 || rc == 2) fprintf(stderr, "fleet run -j %d: exit status %d\n", jobs, rc);
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    char name[64];
    snprintf(name, sizeof name, "fleet -j %d (median of %zu)", jobs, times.size());
    printf("%-28s %10.3f %12.0f %6d/%d\n", name, median, targets / median, replies, targets);
  }

  // Single calls one after the other, bounded; extrapolated to the list.
  int ok = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kSequentialCalls; ++i) {
    int port = ports[static_cast<std::size_t>(i % kAgents)];
    int rc = RunCtl({"--source", kSource, "127.0.0.1:" + std::to_string(port), "ping"}, nullptr);
    ok += rc == (registered ? 0 : 1);
  }
  double seq = Seconds(t0, Clock::now());
  char name[64];
  snprintf(name, sizeof name, "sequential x %d", kSequentialCalls);
  printf("%-28s %10.3f %12.0f %6d/%d\n", name, seq, kSequentialCalls / seq, ok, kSequentialCalls);
  printf("%-28s %10.3f   (%.2f ms per call, extrapolated)\n", "sequential, 1000 targets",
         seq / kSequentialCalls * targets, seq / kSequentialCalls * 1000);

  for (pid_t a : agents) kill(a, SIGTERM);
  for (pid_t a : agents) waitpid(a, nullptr, 0);
  unlink(list.c_str());
  unlink(out.c_str());
  return 0;
}
