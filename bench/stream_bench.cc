// A script's output through the agent to agentctl, against the same script
// writing to /dev/null on this host, measured in the same run.
//
// The script writes SIZE bytes of LINE-byte lines (yes | head -c). Each
// round runs, in turn: the script alone with its output to /dev/null;
// agentctl --quiet (the agent copies the lines to its own standard output,
// /dev/null here, and sends the reply alone); agentctl with the stream (the
// lines go on to agentctl, whose output is /dev/null). Prints the median
// MB/s of each, its ratio to the script alone, and the peak resident memory
// of the agent's listener, session and worker while the stream ran (sampled
// every 20 ms) and of agentctl.
//
//   stream_bench [SIZE_MB [LINE_BYTES [ROUNDS]]]   (100 100 3)
//
// The agent runs separated when this program runs as root (the parts'
// memory is told apart by the sessions' user). Bounded: every
// run ends with its script, and a run that takes longer than 120 s is
// ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "testing/bench_support.h"
#include "testing/manager.h"
#include "testing/test_support.h"

namespace ts = testing_support;

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kManager[] = "127.0.0.61";
constexpr int kRunLimitS = 120;

// Starts `argv` with standard input and output on /dev/null (standard error
// too unless `keep_err`). Returns its pid, or -1.
pid_t Start(const std::vector<std::string>& args, bool keep_err = false) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (!keep_err) dup2(null, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for `pid` at most kRunLimitS, its peak memory in `max_rss_kb`.
// Returns its exit status, or -1 when it was ended for taking too long.
int Wait(pid_t pid, long* max_rss_kb = nullptr) {
  auto end = Clock::now() + std::chrono::seconds(kRunLimitS);
  for (;;) {
    int st = 0;
    rusage ru{};
    pid_t got = wait4(pid, &st, WNOHANG, &ru);
    if (got == pid) {
      if (max_rss_kb != nullptr) *max_rss_kb = ru.ru_maxrss;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (got < 0 || Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The agent's processes by their part: the listener; the session forker
// (its child of another user than root) and its sessions; the workers (its
// children that run as root).
struct Peaks {
  long listener = 0, session = 0, worker = 0;
};

void Sample(pid_t agent, Peaks* p) {
  p->listener = std::max(p->listener, ts::ProcStatusField(agent, "VmRSS"));
  for (pid_t child : ts::LiveChildren(agent)) {
    if (ts::ProcStatusField(child, "Uid") != 0) {
      for (pid_t session : ts::LiveChildren(child))
        p->session = std::max(p->session, ts::ProcStatusField(session, "VmRSS"));
    } else {
      p->worker = std::max(p->worker, ts::ProcStatusField(child, "VmRSS"));
    }
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long size_mb = argc > 1 ? atol(argv[1]) : 100;
  long line = argc > 2 ? atol(argv[2]) : 100;
  int rounds = argc > 3 ? atoi(argv[3]) : 3;
  if (size_mb < 1 || size_mb > 10000 || line < 2 || line > 100000 || rounds < 1 || rounds > 20) {
    fprintf(stderr, "usage: stream_bench [SIZE_MB [LINE_BYTES [ROUNDS]]]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  ts::ResetRoot();
  long bytes = size_mb * 1000 * 1000;
  std::string script = std::string(kScriptDir) + "/update";
  char body[512];
  snprintf(body, sizeof body,
           "#!/bin/bash\nline=$(head -c %ld /dev/zero | tr '\\0' x)\nyes \"$line\" | head -c %ld\n",
           line - 1, bytes);
  if (ts::WriteFile(script, body, 0755) != 0) {
    fprintf(stderr, "cannot write %s\n", script.c_str());
    return 1;
  }

  int port = ts::FreePort();
  std::string log = ts::Root() + "/var/opt/feltwig/log/stream_bench.log";
  std::vector<std::string> agent_args = {ts::BinPath("agent"), "-d", "-n",
                                         std::to_string(port), "-l", log};
  if (getuid() == 0) agent_args.insert(agent_args.end(), {"-u", "root"});
  pid_t agent = Start(agent_args, true);
  if (agent < 0 || ts::WaitForPort(port, agent, 5000) != 0) {
    fprintf(stderr, "the agent did not start\n");
    return 1;
  }
  {
    ts::Manager m;
    if (!m.Open(port, kManager) || m.Send("active pw") != "OK manager registration complete") {
      fprintf(stderr, "cannot register %s\n", kManager);
      kill(agent, SIGTERM);
      Wait(agent);
      return 1;
    }
  }
  std::string at = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> quiet = {
      ts::BinPath("agentctl"), "--plain", "--source", kManager, "--quiet", at, "update"};
  std::vector<std::string> streamed = {
      ts::BinPath("agentctl"), "--plain", "--source", kManager, at, "update"};

  std::vector<double> alone_s, quiet_s, stream_s;
  Peaks peaks;
  long ctl_rss = 0;
  bool failed = false;
  for (int r = 0; r < rounds && !failed; ++r) {
    auto t0 = Clock::now();
    failed |= Wait(Start({script, kManager})) != 0;
    alone_s.push_back(Seconds(t0));

    t0 = Clock::now();
    failed |= Wait(Start(quiet)) != 0;
    quiet_s.push_back(Seconds(t0));

    t0 = Clock::now();
    pid_t ctl = Start(streamed);
    int status = -2;
    long rss = 0;
    // Sampled until agentctl has ended.
    while (status == -2) {
      Sample(agent, &peaks);
      int st = 0;
      rusage ru{};
      pid_t got = wait4(ctl, &st, WNOHANG, &ru);
      if (got == ctl) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        rss = ru.ru_maxrss;
      } else if (got < 0 || Seconds(t0) > kRunLimitS) {
        kill(ctl, SIGKILL);
        status = Wait(ctl);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    stream_s.push_back(Seconds(t0));
    ctl_rss = std::max(ctl_rss, rss);
    failed |= status != 0;
  }
  kill(agent, SIGTERM);
  Wait(agent);
  if (failed) {
    fprintf(stderr, "a run failed\n");
    return 1;
  }

  double mb = static_cast<double>(bytes) / 1e6;
  double alone = Median(alone_s);
  printf("%ld MB in lines of %ld bytes, median of %d rounds\n", size_mb, line, rounds);
  printf("%-42s %9s %8s\n", "run", "MB/s", "ratio");
  printf("%-42s %9.1f %8.3f\n", "script alone, output to /dev/null", mb / alone, 1.0);
  printf("%-42s %9.1f %8.3f\n", "agentctl --quiet (agent's own output only)", mb / Median(quiet_s),
         alone / Median(quiet_s));
  printf("%-42s %9.1f %8.3f\n", "agentctl, the stream to /dev/null", mb / Median(stream_s),
         alone / Median(stream_s));
  printf(
      "peak resident memory while streaming: listener %ld kB, session %ld kB, worker %ld kB, "
      "agentctl %ld kB\n",
      peaks.listener, peaks.session, peaks.worker, ctl_rss);
  return 0;
}
