// Whole manager sessions over TLS against the agent's floor: a minimal TLS
// fork-per-connection server with the agent's own TLS settings (its
// context, loaded by the same code, warm-up handshake included, linked as
// agent-tls is), measured in the same run, as session_bench measures the
// plain agent against a minimal plain server. Server-only TLS, mutual TLS with the manager's key
// in managers.pins, and mutual TLS with a CA's managers.crt; the plain
// agent beside them, for what TLS costs.
//
// A session: connect, TLS handshake, read the 15-byte greeting, send one
// enciphered "ping", read the reply, send "quit", close. At each level the
// servers take turns in short rounds, each bounded in time and count, so
// that a slow spell of the shared machine falls on all alike. Prints
// sessions/s, p50/p99 of the time to the greeting, and CPU time and page
// faults per session (server and its reaped children) at 1, 8 and 32
// concurrent clients. Extra agent options come from the command line
// (say -L 0x1FFF for the default log mask; the agents log nothing
// otherwise).
#include <openssl/pem.h>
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
#include "testing/bench_support.h"
#include "testing/test_support.h"
#include "testing/tls_certs.h"
#include "transport/keys.h"
#include "transport/tls_client.h"
#include "transport/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 6;
constexpr double kSecondsPerRound = 0.5;
constexpr int kMaxSessionsPerRound = 10000;

pid_t StartAgent(int port, const char* tls_dir, char** extra) {
  // Every session comes from one address: lift the session limits, and
  // name the loopback net so that the open-host warning stays away.
  std::vector<std::string> args = {"-L", "0", "-c", "4096", "-s", "4096", "-a", "127.0.0.0/8"};
  if (tls_dir != nullptr) {
    args.push_back("-T");
    args.push_back(tls_dir);
  }
  for (; *extra != nullptr; ++extra) args.push_back(*extra);
  return testing_support::ForkAgent(port, args);
}

// An agent program of another build (TLS_BENCH_BASELINE, say the build of
// an earlier commit), server-only TLS on `port`, measured in the same
// rounds: what a change did to TLS sessions.
pid_t StartBaseline(const char* program, int port, const char* tls_dir) {
  std::string p = std::to_string(port);
  std::vector<std::string> args = {
      program, "-d",          "-n", p,      "-u", geteuid() == 0 ? "root" : "",
      "-L",    "0",           "-c", "4096", "-s", "4096",
      "-a",    "127.0.0.0/8", "-T", tls_dir};
  return testing_support::ForkProgram(args);
}

// The floor: <build>/bin/tls_floor on `port` with the agent's TLS folder
// `dir` (see tls_floor.cc).
pid_t StartTlsFloor(int port, const char* dir) {
  return testing_support::ForkProgram(
      {testing_support::BinPath("tls_floor"), std::to_string(port), dir});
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

using Usage = testing_support::ServerUsage;

Usage ReadUsage(pid_t pid) { return testing_support::ReadServerUsage(pid); }

// One server of a run: where it listens, how its clients speak to it, and
// what its rounds at the current level added up to.
struct Server {
  const char* name;
  pid_t pid;
  int port;
  SSL_CTX* ctx;  // null: plain text
  char source[32];
  std::vector<double> us;
  int failed = 0;
  double seconds = 0;
  Usage used;
};

void Round(Server* s, int clients) {
  Usage before = ReadUsage(s->pid);
  testing_support::ClientRun run =
      testing_support::RunClients(clients, kSecondsPerRound, kMaxSessionsPerRound,
                                  [&] { return Session(s->port, s->source, s->ctx); });
  // The last sessions may still be ending: let the server reap them first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Usage after = ReadUsage(s->pid);
  s->us.insert(s->us.end(), run.us.begin(), run.us.end());
  s->failed += run.failed;
  s->seconds += run.seconds;
  s->used.cpu_ms += after.cpu_ms - before.cpu_ms;
  s->used.faults += after.faults - before.faults;
}

struct Figures {
  double per_second = 0, cpu_us = 0, faults = 0, p50_us = 0, p99_us = 0;
};

Figures Sum(const Server& s) {
  Figures f;
  if (s.us.empty()) return f;
  double sessions = static_cast<double>(s.us.size()) + s.failed;
  f.per_second = static_cast<double>(s.us.size()) / s.seconds;
  f.cpu_us = s.used.cpu_ms * 1000.0 / sessions;
  f.faults = s.used.faults / sessions;
  f.p50_us = testing_support::Percentile(s.us, 50);
  f.p99_us = testing_support::Percentile(s.us, 99);
  return f;
}

void Print(int clients, const Server& s, const Figures& f, const Figures* floor) {
  printf("%-8d %-15s %11.0f %9.0f %9.0f %10.0f %9.1f %6d", clients, s.name, f.per_second, f.p50_us,
         f.p99_us, f.cpu_us, f.faults, s.failed);
  if (floor != nullptr && floor->per_second > 0)
    printf("   %.2f of the floor, p50 %.2fx", f.per_second / floor->per_second,
           floor->p50_us > 0 ? f.p50_us / floor->p50_us : 0.0);
  printf("\n");
}

// Writes `dir` as an agent's TLS folder: the agent's certificate and key
// from `certs`, and managers.crt or managers.pins when given.
int AgentDir(const std::string& certs, const std::string& dir, const std::string& managers_crt,
             const std::string& managers_pins) {
  if (testing_support::MakeDirs(dir) != 0) return -1;
  int rc = 0;
  rc |= testing_support::WriteFile(dir + "/agent.crt",
                                   testing_support::ReadFile(certs + "/agent.crt"), 0644);
  rc |= testing_support::WriteFile(dir + "/agent.key",
                                   testing_support::ReadFile(certs + "/agent.key"), 0600);
  if (!managers_crt.empty())
    rc |= testing_support::WriteFile(dir + "/managers.crt", managers_crt, 0644);
  if (!managers_pins.empty())
    rc |= testing_support::WriteFile(dir + "/managers.pins", managers_pins, 0644);
  return rc;
}

}  // namespace

int main(int, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string root = AGENT_ROOT;
  std::string certs = root + "/tls-bench";
  testing_support::ResetRoot();
  testing_support::MakeDirs(certs);
  if (testing_support::MakeCa(certs, "ca") != 0 ||
      testing_support::MakeCert(certs, "ca", {"agent", {"IP:127.0.0.1"}}) != 0 ||
      testing_support::MakeCert(certs, "ca", {"manager", {}}) != 0) {
    fprintf(stderr, "certificates not made in %s\n", certs.c_str());
    return 1;
  }
  char fingerprint[kFingerprintSize] = "";
  {
    FILE* f = fopen((certs + "/manager.crt").c_str(), "r");
    X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    KeyPin pin;
    if (x == nullptr || key_pin_of_cert(x, &pin) != 0) {
      fprintf(stderr, "no manager key in %s\n", certs.c_str());
      return 1;
    }
    X509_free(x);
    key_pin_text(pin, fingerprint);
  }
  std::string server_only = certs + "/server-only", pins = certs + "/pins", cas = certs + "/cas";
  if (AgentDir(certs, server_only, "", "") != 0 ||
      AgentDir(certs, pins, "", std::string(fingerprint) + "\n") != 0 ||
      AgentDir(certs, cas, testing_support::ReadFile(certs + "/ca.crt"), "") != 0) {
    fprintf(stderr, "agent folders not written in %s\n", certs.c_str());
    return 1;
  }

  int base = 20000 + getpid() % 20000;
  pid_t floor_tls = StartTlsFloor(base + 1, server_only.c_str());
  pid_t floor_pins = StartTlsFloor(base + 2, pins.c_str());
  pid_t floor_cas = StartTlsFloor(base + 3, cas.c_str());
  pid_t agent_tls = StartAgent(base + 4, server_only.c_str(), argv + 1);
  pid_t agent_pins = StartAgent(base + 5, pins.c_str(), argv + 1);
  pid_t agent_cas = StartAgent(base + 6, cas.c_str(), argv + 1);
  pid_t agent_plain = StartAgent(base + 7, nullptr, argv + 1);
  std::vector<pid_t> all = {floor_tls,  floor_pins, floor_cas,  agent_tls,
                            agent_pins, agent_cas,  agent_plain};
  const char* baseline_program = getenv("TLS_BENCH_BASELINE");
  pid_t baseline = baseline_program != nullptr
                       ? StartBaseline(baseline_program, base + 8, server_only.c_str())
                       : -1;
  if (baseline > 0) all.push_back(baseline);
  bool up = true;
  for (int port = base + 1; port <= base + (baseline > 0 ? 8 : 7); ++port)
    up = up && testing_support::WaitForPort(port, -1, 5000) == 0;
  char err[kTlsMessageSize];
  SSL_CTX* server_ctx = tls_client_context((certs + "/ca.crt").c_str(), nullptr, nullptr, err);
  SSL_CTX* mutual_ctx =
      tls_client_context((certs + "/ca.crt").c_str(), (certs + "/manager.crt").c_str(),
                         (certs + "/manager.key").c_str(), err);
  if (!up || server_ctx == nullptr || mutual_ctx == nullptr) {
    fprintf(stderr, "servers did not start, or %s\n", err);
    for (pid_t p : all) kill(p, SIGTERM);
    return 1;
  }

  struct Mode {
    Server floor, agent;
  } modes[] = {
      {{"floor TLS", floor_tls, base + 1, server_ctx, {}, {}, 0, 0, {}},
       {"agent TLS", agent_tls, base + 4, server_ctx, {}, {}, 0, 0, {}}},
      {{"floor mTLS pin", floor_pins, base + 2, mutual_ctx, {}, {}, 0, 0, {}},
       {"agent mTLS pin", agent_pins, base + 5, mutual_ctx, {}, {}, 0, 0, {}}},
      {{"floor mTLS CA", floor_cas, base + 3, mutual_ctx, {}, {}, 0, 0, {}},
       {"agent mTLS CA", agent_cas, base + 6, mutual_ctx, {}, {}, 0, 0, {}}},
  };
  Server plain{"agent plain", agent_plain, base + 7, nullptr, {}, {}, 0, 0, {}};
  Server before{"baseline TLS", baseline, base + 8, server_ctx, {}, {}, 0, 0, {}};

  printf("%-8s %-15s %11s %9s %9s %10s %9s %6s\n", "clients", "server", "sessions/s", "p50 us",
         "p99 us", "cpu us/s.", "faults/s.", "failed");
  int level = 0;
  for (int clients : {1, 8, 32}) {
    // A source address per server and level keeps TIME_WAIT entries from
    // piling up on one.
    int n = 0;
    for (Mode& m : modes) {
      for (Server* s : {&m.floor, &m.agent}) {
        snprintf(s->source, sizeof s->source, "127.0.2.%d", 10 + 10 * level + n++);
        s->us.clear();
        s->failed = 0;
        s->seconds = 0;
        s->used = Usage{};
      }
    }
    for (Server* s : {&plain, &before}) {
      snprintf(s->source, sizeof s->source, "127.0.2.%d", 10 + 10 * level + n++);
      s->us.clear();
      s->failed = 0;
      s->seconds = 0;
      s->used = Usage{};
    }
    ++level;
    for (int r = 0; r < kRounds; ++r) {
      for (Mode& m : modes) {
        Round(&m.floor, clients);
        Round(&m.agent, clients);
      }
      Round(&plain, clients);
      if (baseline > 0) Round(&before, clients);
    }
    Figures first_floor = Sum(modes[0].floor);
    for (Mode& m : modes) {
      Figures f = Sum(m.floor), a = Sum(m.agent);
      Print(clients, m.floor, f, nullptr);
      Print(clients, m.agent, a, &f);
    }
    Print(clients, plain, Sum(plain), nullptr);
    if (baseline > 0) Print(clients, before, Sum(before), &first_floor);
  }
  printf("listener resident memory: plain %ld kB, -T %ld kB\n",
         testing_support::ProcStatusField(agent_plain, "VmRSS"),
         testing_support::ProcStatusField(agent_tls, "VmRSS"));

  for (pid_t p : all) kill(p, SIGTERM);
  for (pid_t p : all) waitpid(p, nullptr, 0);
  tls_context_free(server_ctx);
  tls_context_free(mutual_ctx);
  return 0;
}
