// Whole manager sessions over TLS against the same over plain text, both
// agents built from this tree and measured in one run.
//
// A session: connect, (TLS handshake,) read the 15-byte greeting, send one
// enciphered "ping", read the reply, send "quit", close. Each run is bounded
// in time and count. Prints sessions/s and p50/p99 of the time to the
// greeting at 1, 8 and 32 concurrent clients, and each listener's resident
// memory before and after the runs.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cipher/codec.h"
#include "common/config.h"
#include "testing/bench_support.h"
#include "testing/test_support.h"
#include "testing/tls_certs.h"
#include "transport/tls.h"
#include "transport/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSecondsPerRun = 2.0;
constexpr int kMaxSessionsPerRun = 20000;

pid_t StartAgent(int port, const char* tls_dir) {
  // Every session comes from one address: lift the session limits, and
  // name the loopback net so that the open-host warning stays away.
  std::vector<std::string> args = {"-L", "0", "-c", "4096", "-s", "4096", "-a", "127.0.0.0/8"};
  if (tls_dir != nullptr) {
    args.push_back("-T");
    args.push_back(tls_dir);
  }
  return testing_support::ForkAgent(port, args);
}

// Reads exactly `n` bytes; false at an end or error first.
bool ReadExactly(Transport* t, char* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = transport_read(t, std::span<char>(buf + got, n - got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One session (TLS when `ctx` is set); returns the microseconds to the
// greeting, or -1.
double Session(int port, const char* source, SSL_CTX* ctx) {
  auto start = Clock::now();
  // No receive time-out: a slow session is measured, not failed.
  int fd = testing_support::DialFrom(port, source, 0);
  if (fd < 0) return -1;
  double greeting_us = -1;
  Transport t;
  t.fd = fd;
  char buf[1024];
  char err[kTlsMessageSize];
  bool open = true;
  if (ctx != nullptr)
    open =
        tls_client_start(&t, fd, ctx, "127.0.0.1", err) == 0 && tls_handshake(&t, 5000, err) == 0;
  if (open && ReadExactly(&t, buf, 15)) {
    greeting_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    buf[14] = '\0';
    KeyTables tables;
    make_key_tables(buf + 6, &tables);
    char cipher[64];
    encrypt_text(&tables, "ping", cipher);
    transport_write(&t, cipher);
    if (transport_read(&t, buf) <= 0) greeting_us = -1;
    encrypt_text(&tables, "quit", cipher);
    transport_write(&t, cipher);
  }
  transport_end(&t);
  close(fd);
  return greeting_us;
}

struct Figures {
  int sessions = 0;
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failed = 0;
};

Figures Run(int port, int clients, const char* source, SSL_CTX* ctx) {
  testing_support::ClientRun run = testing_support::RunClients(
      clients, kSecondsPerRun, kMaxSessionsPerRun, [&] { return Session(port, source, ctx); });
  Figures f;
  f.failed = run.failed;
  f.sessions = static_cast<int>(run.us.size());
  if (!run.us.empty()) {
    f.per_second = static_cast<double>(run.us.size()) / run.seconds;
    f.p50_us = testing_support::Percentile(run.us, 50);
    f.p99_us = testing_support::Percentile(run.us, 99);
  }
  return f;
}

// CPU seconds of the finished children that `pid` has reaped (user and
// system): the session processes' work, whatever else loads the machine.
double ChildCpuSeconds(pid_t pid) {
  testing_support::ProcStat st;
  return testing_support::ReadProcStat(pid, &st) == 0 ? st.child_cpu_s : -1;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::string root = AGENT_ROOT;
  std::string dir = root + "/tls-bench";
  testing_support::ResetRoot();
  testing_support::MakeDirs(dir);
  if (testing_support::MakeCa(dir, "ca") != 0 ||
      testing_support::MakeCert(dir, "ca", {"agent", {"IP:127.0.0.1"}}) != 0) {
    fprintf(stderr, "certificates not made in %s\n", dir.c_str());
    return 1;
  }
  char err[kTlsMessageSize];
  SSL_CTX* ctx = tls_client_context((dir + "/ca.crt").c_str(), nullptr, nullptr, err);
  if (ctx == nullptr) {
    fprintf(stderr, "%s\n", err);
    return 1;
  }

  int plain_port = 20000 + getpid() % 20000;
  int tls_port = plain_port + 1;
  pid_t plain = StartAgent(plain_port, nullptr);
  pid_t tls = StartAgent(tls_port, dir.c_str());
  if (testing_support::WaitForPort(plain_port, -1, 5000) != 0 ||
      testing_support::WaitForPort(tls_port, -1, 5000) != 0) {
    fprintf(stderr, "agents did not start\n");
    kill(plain, SIGTERM);
    kill(tls, SIGTERM);
    return 1;
  }
  usleep(200000);
  long plain_rss = testing_support::ProcStatusField(plain, "VmRSS"),
       tls_rss = testing_support::ProcStatusField(tls, "VmRSS");

  printf("%-8s %-6s %12s %10s %10s %7s %14s\n", "clients", "agent", "sessions/s", "p50 us",
         "p99 us", "failed", "CPU/session");
  int level = 0;
  for (int clients : {1, 8, 32}) {
    // A source address per run keeps TIME_WAIT entries from piling up.
    char src_plain[32], src_tls[32];
    snprintf(src_plain, sizeof src_plain, "127.0.2.%d", 10 + level);
    snprintf(src_tls, sizeof src_tls, "127.0.2.%d", 20 + level);
    ++level;
    double plain_cpu = ChildCpuSeconds(plain), tls_cpu = ChildCpuSeconds(tls);
    Figures p = Run(plain_port, clients, src_plain, nullptr);
    Figures t = Run(tls_port, clients, src_tls, ctx);
    usleep(300000);  // the last session processes are reaped
    double p_ms = p.sessions > 0 ? (ChildCpuSeconds(plain) - plain_cpu) * 1000 / p.sessions : 0;
    double t_ms = t.sessions > 0 ? (ChildCpuSeconds(tls) - tls_cpu) * 1000 / t.sessions : 0;
    printf("%-8d %-6s %12.0f %10.0f %10.0f %7d %11.2f ms\n", clients, "plain", p.per_second,
           p.p50_us, p.p99_us, p.failed, p_ms);
    printf(
        "%-8d %-6s %12.0f %10.0f %10.0f %7d %11.2f ms  (%.0f%% of plain sessions/s, greeting "
        "p50 x%.1f)\n",
        clients, "TLS", t.per_second, t.p50_us, t.p99_us, t.failed, t_ms,
        p.per_second > 0 ? 100.0 * t.per_second / p.per_second : 0.0,
        p.p50_us > 0 ? t.p50_us / p.p50_us : 0.0);
  }
  printf("listener resident memory at start: plain %ld kB, -T %ld kB\n", plain_rss, tls_rss);
  printf("listener resident memory after the runs: plain %ld kB, -T %ld kB\n",
         testing_support::ProcStatusField(plain, "VmRSS"),
         testing_support::ProcStatusField(tls, "VmRSS"));

  kill(plain, SIGTERM);
  kill(tls, SIGTERM);
  waitpid(plain, nullptr, 0);
  waitpid(tls, nullptr, 0);
  tls_context_free(ctx);
  return 0;
}
