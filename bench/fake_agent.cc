// The fake agent that fleet_scale_bench runs agentctl against: the tests'
// fake (testing/fake_agent.h) as a process of its own, greeting with the
// real greeting and answering "ping" with "OK agent alive" after a fixed
// delay; one process, one epoll loop, any number of connections.
//
//   fake_agent PORT DELAY_MS [SECONDS]
//
// It listens on every local address (0.0.0.0:PORT), so that one process
// serves every 127.x.y.z; it prints "ready" once listening and ends after
// SECONDS (default 120) or on SIGTERM.
#include "testing/fake_agent.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

volatile sig_atomic_t stop = 0;
void on_term(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: fake_agent PORT DELAY_MS [SECONDS]\n");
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
  testing_support::FakeBehaviour b;
  b.delay_ms = atoi(argv[2]);
  b.lifetime_s = argc > 3 ? atoi(argv[3]) : 120;
  testing_support::FakeAgent fake(b, "0.0.0.0", atoi(argv[1]));
  if (fake.port() == 0) {
    perror("fake_agent: listen");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  if (fake.Run(&stop) != 0) {
    perror("fake_agent: epoll");
    return 1;
  }
  fprintf(stderr, "fake_agent: %ld replies\n", fake.replies());
  return 0;
}
