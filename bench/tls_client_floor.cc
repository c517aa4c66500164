// The floor of agentctl's TLS fleet: the client handshakes alone, with
// agentctl's own transport calls (one context, a handshake stepped on a
// non-blocking socket, the agent's key checked against its pin), JOBS at
// once in one epoll loop, and nothing else: no greeting, no command, no
// output. What agentctl spends per host beyond this is its own.
//
//   tls_client_floor HOSTS_FILE JOBS PIN
//
// HOSTS_FILE holds "ADDRESS:PORT" a line (IPv4). Prints "N handshakes, F
// failed". Bounded by the list, and by a 10 s time-out per connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "transport/keys.h"
#include "transport/tls_client.h"
#include "transport/transport.h"

namespace {

constexpr int64_t kTimeoutMs = 10000;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Slot {
  int fd = -1;
  Transport link;
  AgentKeyCheck check;
  int64_t deadline = 0;
};

struct Target {
  SockAddr addr;
  std::string host;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: tls_client_floor HOSTS_FILE JOBS PIN\n");
    return 2;
  }
  KeyPin pin;
  if (key_pin_parse(argv[3], &pin) != 0) {
    fprintf(stderr, "tls_client_floor: not a pin: %s\n", argv[3]);
    return 2;
  }
  std::vector<Target> targets;
  FILE* list = fopen(argv[1], "re");
  char line[256];
  while (list != nullptr && fgets(line, sizeof line, list) != nullptr) {
    char* colon = strrchr(line, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    IpAddress a;
    if (address_parse(line, &a) != 0) continue;
    Target t;
    address_sockaddr(a, atoi(colon + 1), &t.addr);
    t.host = line;
    targets.push_back(t);
  }
  if (list != nullptr) fclose(list);
  int jobs = atoi(argv[2]);
  if (targets.empty() || jobs < 1) {
    fprintf(stderr, "tls_client_floor: no targets\n");
    return 2;
  }
  char err[kTlsMessageSize];
  SSL_CTX* ctx = tls_client_context(nullptr, nullptr, nullptr, err, false);
  if (ctx == nullptr) {
    fprintf(stderr, "tls_client_floor: %s\n", err);
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(static_cast<std::size_t>(jobs));
  std::size_t next = 0;
  int done = 0, failed = 0, busy = 0;
  auto finish = [&](std::size_t i, bool ok) {
    Slot& s = slots[i];
    transport_end(&s.link);
    close(s.fd);
    s.fd = -1;
    --busy;
    ++(ok ? done : failed);
  };
  auto step = [&](std::size_t i) {
    Slot& s = slots[i];
    short events = 0;
    int rc = tls_handshake_step(&s.link, &events, err);
    if (rc != 0) return finish(i, rc > 0 && s.check.verdict == AgentKey::kPinned);
    epoll_event ev{};
    ev.events = events == POLLOUT ? EPOLLOUT : EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
  };
  auto start = [&](std::size_t i) {
    Slot& s = slots[i];
    const Target& t = targets[next++];
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    s.deadline = NowMs() + kTimeoutMs;
    ++busy;
    if (s.fd < 0 || (connect(s.fd, &t.addr.sa, sizeof t.addr.in) != 0 && errno != EINPROGRESS) ||
        tls_client_start(&s.link, s.fd, ctx, t.host.c_str(), err) != 0) {
      if (s.fd >= 0) close(s.fd);
      s.fd = -1;
      --busy;
      ++failed;
      return;
    }
    s.check = AgentKeyCheck{};
    s.check.pin = &pin;
    tls_client_check(&s.link, &s.check);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  };
  std::vector<epoll_event> events(256);
  int64_t next_scan = 0;
  for (;;) {
    for (std::size_t i = 0; i < slots.size() && next < targets.size(); ++i)
      if (slots[i].fd < 0) start(i);
    if (busy == 0 && next >= targets.size()) break;
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      std::size_t i = events[k].data.u64;
      Slot& s = slots[i];
      if (s.fd < 0) continue;
      step(i);
    }
    int64_t now = NowMs();
    if (now < next_scan) continue;
    next_scan = now + 100;
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i].fd >= 0 && now >= slots[i].deadline) finish(i, false);
  }
  tls_context_free(ctx);
  close(ep);
  printf("%d handshakes, %d failed\n", done, failed);
  return failed == 0 ? 0 : 1;
}
