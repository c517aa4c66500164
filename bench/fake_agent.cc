// The fake agent that fleet_scale_bench runs agentctl against: the tests'
// fake (testing/fake_agent.h) as a process of its own, greeting with the
// real greeting and answering "ping" with "OK agent alive" after a fixed
// delay; one epoll loop a process, any number of connections.
//
//   fake_agent PORT DELAY_MS [SECONDS] [--tls CERT KEY] [--procs N]
//
// It listens on every local address (0.0.0.0:PORT), so that one process
// serves every 127.x.y.z; it prints "ready" once listening and ends after
// SECONDS (default 120) or on SIGTERM. With --tls it speaks TLS 1.3 with
// that certificate and key. With --procs, N processes share the port
// (SO_REUSEPORT), so that TLS handshakes by the hundred thousand do not
// wait for one core; the first one forwards SIGTERM to the others and
// reaps them, so that its resource usage is all of theirs.
#include "testing/fake_agent.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

volatile sig_atomic_t stop = 0;
void on_term(int) { stop = 1; }

constexpr int kMaxProcs = 16;

}  // namespace

int main(int argc, char** argv) {
  testing_support::FakeBehaviour b;
  int procs = 1;
  std::vector<const char*> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      b.tls_cert = argv[++i];
      b.tls_key = argv[++i];
    } else if (std::strcmp(argv[i], "--procs") == 0 && i + 1 < argc) {
      procs = atoi(argv[++i]);
    } else {
      numbers.push_back(argv[i]);
    }
  }
  if (numbers.size() < 2 || numbers.size() > 3 || procs < 1 || procs > kMaxProcs) {
    fprintf(stderr, "usage: fake_agent PORT DELAY_MS [SECONDS] [--tls CERT KEY] [--procs N]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  b.delay_ms = atoi(numbers[1]);
  b.lifetime_s = numbers.size() > 2 ? atoi(numbers[2]) : 120;
  b.reuse_port = procs > 1;
  // Every listener is bound before "ready", so that no connection is
  // refused while the others start.
  std::vector<std::unique_ptr<testing_support::FakeAgent>> fakes;
  for (int p = 0; p < procs; ++p) {
    fakes.push_back(std::make_unique<testing_support::FakeAgent>(b, "0.0.0.0", atoi(numbers[0])));
    if (fakes.back()->port() == 0) {
      perror("fake_agent: listen");
      return 1;
    }
  }
  std::vector<pid_t> children;
  int mine = 0;
  for (int p = 1; p < procs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      mine = p;
      children.clear();
      break;
    }
    if (pid > 0) children.push_back(pid);
  }
  if (mine == 0) {
    printf("ready\n");
    fflush(stdout);
  }
  int rc = fakes[static_cast<std::size_t>(mine)]->Run(&stop);
  for (pid_t c : children) kill(c, SIGTERM);
  for (pid_t c : children) waitpid(c, nullptr, 0);
  if (rc != 0) {
    perror("fake_agent: loop");
    return 1;
  }
  fprintf(stderr, "fake_agent %d: %ld handshakes, %ld replies\n", mine,
          fakes[static_cast<std::size_t>(mine)]->handshakes(),
          fakes[static_cast<std::size_t>(mine)]->replies());
  return 0;
}
