// Whole manager sessions per second against the built agent, next to a
// minimal fork-per-connection server measured in the same run.
//
// A session: connect, read the 15-byte greeting, send one enciphered
// "ping", read the reply, send "quit", wait for the server to close. Each
// client has one session at a time from its start to the server's end, so
// a starved server is not buried under sessions it has not finished. The
// agent's peer is a registered manager (the last of five records, so every
// lookup reads the whole registry) and the default log mask is in force.
// At each level the two servers take turns in short rounds, each bounded in
// time and count. Prints sessions/s and p50/p99 of the time to the greeting
// at 1, 8 and 32 concurrent clients, the CPU time and page faults per
// session of each server (its own and its reaped children's), and the
// listener's resident memory.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cipher/codec.h"
#include "common/config.h"
#include "common/paths.h"
#include "registry/record.h"
#include "registry/update.h"
#include "testing/bench_support.h"
#include "testing/manager.h"
#include "testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each level runs the two servers in turn, a short round each, so that a
// slow spell of the shared machine falls on both alike.
constexpr int kRounds = 6;
constexpr double kSecondsPerRound = 0.5;
constexpr int kMaxSessionsPerRound = 10000;

// Extra agent options (such as -L 0) come from the bench's command line.
pid_t StartAgent(int port, char** extra) {
  std::string log = std::string(AGENT_ROOT) + "/var/opt/feltwig/log/bench.log";
  // One manager's 32 clients would meet the per-peer limit of 32 (a
  // session still ending counts): the bench measures sessions, not it.
  std::vector<std::string> args = {"-l", log, "-s", "256"};
  for (; *extra; ++extra) args.push_back(*extra);
  return testing_support::ForkAgent(port, args);
}

// An agent program of another build (SESSION_BENCH_BASELINE, say the build
// of an earlier commit) on `port`, with this bench's registry copied under
// its root (SESSION_BENCH_BASELINE_ROOT): what a change did to sessions.
pid_t StartBaseline(const char* program, const char* root, int port, char** extra) {
  std::string data = std::string(root) + "/opt/feltwig/agent/data";
  testing_support::MakeDirs(data);
  testing_support::WriteFile(data + "/manager.dat", testing_support::ReadFile(kRegistryPath), 0600);
  std::string log = std::string(root) + "/var/opt/feltwig/log/bench.log";
  testing_support::MakeDirs(std::string(root) + "/var/opt/feltwig/log");
  std::vector<std::string> args = {
      program, "-d", "-n", std::to_string(port), "-u", geteuid() == 0 ? "root" : "", "-l",
      log,     "-s", "256"};
  for (; *extra; ++extra) args.push_back(*extra);
  return testing_support::ForkProgram(args);
}

// One session; returns the microseconds to the greeting, or -1.
double Session(int port, const char* source) {
  auto start = Clock::now();
  int fd = testing_support::DialFrom(port, source);
  if (fd < 0) return -1;
  double greeting_us = -1;
  char buf[1024];
  KeyTables t;
  if (testing_support::ReadGreeting(fd, &t) == 0) {
    greeting_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    char cipher[64];
    encrypt_text(&t, "ping", cipher);
    send(fd, cipher, strlen(cipher), MSG_NOSIGNAL);
    if (testing_support::ReadReply(fd, &t, 5000).empty()) greeting_us = -1;
    encrypt_text(&t, "quit", cipher);
    send(fd, cipher, strlen(cipher), MSG_NOSIGNAL);
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  close(fd);
  return greeting_us;
}

// CPU time (ms) and minor page faults of a process and its reaped
// children.
using Usage = testing_support::ServerUsage;

Usage ReadUsage(pid_t pid) { return testing_support::ReadServerUsage(pid); }

struct Figures {
  double per_second = 0;
  double cpu_us = 0;  // per session, server and its children
  double faults = 0;  // per session
  double p50_us = 0;
  double p99_us = 0;
  int failed = 0;
};

// What the rounds of one server at one level added up to.
struct Tally {
  std::vector<double> us;
  int failed = 0;
  double seconds = 0;
  Usage used;
};

void Round(int port, int clients, const char* source, pid_t server, Tally* t) {
  Usage before = ReadUsage(server);
  testing_support::ClientRun run = testing_support::RunClients(
      clients, kSecondsPerRound, kMaxSessionsPerRound, [&] { return Session(port, source); });
  // The last sessions may still be ending: give the server a moment to
  // reap them before its figures are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Usage after = ReadUsage(server);
  t->us.insert(t->us.end(), run.us.begin(), run.us.end());
  t->failed += run.failed;
  t->seconds += run.seconds;
  t->used.cpu_ms += after.cpu_ms - before.cpu_ms;
  t->used.faults += after.faults - before.faults;
}

Figures Sum(const Tally& t) {
  Figures f;
  f.failed = t.failed;
  if (!t.us.empty()) {
    double sessions = static_cast<double>(t.us.size() + static_cast<size_t>(f.failed));
    f.per_second = static_cast<double>(t.us.size()) / t.seconds;
    f.cpu_us = t.used.cpu_ms * 1000.0 / sessions;
    f.faults = t.used.faults / sessions;
    f.p50_us = testing_support::Percentile(t.us, 50);
    f.p99_us = testing_support::Percentile(t.us, 99);
  }
  return f;
}

}  // namespace

int main(int, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  testing_support::ResetRoot();
  // The agent's clients come from one manager's address, registered as the
  // last of a full registry: every session's lookup reads every record.
  const char* manager = "127.0.1.10";
  for (int i = 0; i < kMaxRecords; ++i) {
    std::string m = i + 1 < kMaxRecords ? "10.0.0." + std::to_string(i + 1) : manager;
    if (add_manager_key(m.c_str(), "bench-password") != 0) {
      fprintf(stderr, "registry not written\n");
      return 1;
    }
  }

  int agent_port = 20000 + getpid() % 20000;
  int minimal_port = agent_port + 1;
  int baseline_port = agent_port + 2;
  pid_t agent = StartAgent(agent_port, argv + 1);
  const char* baseline_program = getenv("SESSION_BENCH_BASELINE");
  const char* baseline_root = getenv("SESSION_BENCH_BASELINE_ROOT");
  pid_t baseline = baseline_program != nullptr && baseline_root != nullptr
                       ? StartBaseline(baseline_program, baseline_root, baseline_port, argv + 1)
                       : -1;
  // The yardstick: accept, fork, greet, answer one message, exit.
  pid_t minimal = testing_support::StartForkServer(minimal_port);
  if (testing_support::WaitForPort(agent_port, -1, 5000) != 0 ||
      testing_support::WaitForPort(minimal_port, -1, 5000) != 0 ||
      (baseline > 0 && testing_support::WaitForPort(baseline_port, -1, 5000) != 0)) {
    fprintf(stderr, "servers did not start\n");
    kill(agent, SIGTERM);
    kill(minimal, SIGTERM);
    return 1;
  }

  printf("%-8s %-9s %12s %10s %10s %9s %8s %7s\n", "clients", "server", "sessions/s", "p50 us",
         "p99 us", "cpu us/s.", "faults/s.", "failed");
  int level = 0;
  for (int clients : {1, 8, 32}) {
    // The yardstick takes a source address per run, so that TIME_WAIT
    // entries do not pile up on one; the manager's address stays.
    char src_min[32];
    snprintf(src_min, sizeof src_min, "127.0.1.%d", 20 + level);
    ++level;
    Tally mt, at, bt;
    for (int r = 0; r < kRounds; ++r) {
      Round(minimal_port, clients, src_min, minimal, &mt);
      Round(agent_port, clients, manager, agent, &at);
      if (baseline > 0) Round(baseline_port, clients, manager, baseline, &bt);
    }
    Figures m = Sum(mt);
    Figures a = Sum(at);
    printf("%-8d %-9s %12.0f %10.0f %10.0f %9.0f %8.1f %7d\n", clients, "minimal", m.per_second,
           m.p50_us, m.p99_us, m.cpu_us, m.faults, m.failed);
    printf("%-8d %-9s %12.0f %10.0f %10.0f %9.0f %8.1f %7d   (%.2f of minimal, p50 %.2fx)\n",
           clients, "agent", a.per_second, a.p50_us, a.p99_us, a.cpu_us, a.faults, a.failed,
           m.per_second > 0 ? a.per_second / m.per_second : 0.0,
           m.p50_us > 0 ? a.p50_us / m.p50_us : 0.0);
    if (baseline > 0) {
      Figures b = Sum(bt);
      printf("%-8d %-9s %12.0f %10.0f %10.0f %9.0f %8.1f %7d   (%.2f of minimal, p50 %.2fx)\n",
             clients, "baseline", b.per_second, b.p50_us, b.p99_us, b.cpu_us, b.faults, b.failed,
             m.per_second > 0 ? b.per_second / m.per_second : 0.0,
             m.p50_us > 0 ? b.p50_us / m.p50_us : 0.0);
    }
  }
  printf("listener resident memory: %ld kB\n", testing_support::ProcStatusField(agent, "VmRSS"));

  for (pid_t p : {agent, minimal, baseline}) {
    if (p > 0) kill(p, SIGTERM);
  }
  for (pid_t p : {agent, minimal, baseline}) {
    if (p > 0) waitpid(p, nullptr, 0);
  }
  return 0;
}
