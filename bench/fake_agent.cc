// A fake agent for fleet benchmarks: one process, one epoll loop, any
// number of connections. It greets with the real greeting, deciphers the
// command with the real cipher, and answers "ping" with the enciphered
// "OK agent alive" after a fixed delay (anything else with "ERR invalid
// command"); one command a session: it closes the connection when the
// manager does or sends anything more (the "quit" that follows).
//
//   fake_agent PORT DELAY_MS [SECONDS]
//
// It listens on every local address (0.0.0.0:PORT), so that one process
// serves every 127.x.y.z; it prints "ready" once listening and ends after
// SECONDS (default 120) or on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "cipher/codec.h"
#include "cipher/key.h"
#include "protocol/commands.h"
#include "protocol/limits.h"

namespace {

constexpr char kKey[] = "31415926";
constexpr int kBacklog = 4096;
constexpr int kEventBatch = 512;
/// Most cipher bytes kept from one command ("ping" is 6).
constexpr std::size_t kCommandMax = 64;

volatile sig_atomic_t stop = 0;
void on_term(int) { stop = 1; }

enum class State : uint8_t { kFree, kCommand, kWaiting, kReplied };

struct Client {
  State state = State::kFree;
  uint32_t generation = 0;
  uint8_t len = 0;
  char in[kCommandMax];
};

struct Due {
  int64_t at_ms;
  int fd;
  uint32_t generation;
};

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

KeyTables tables;
char greeting[kGreetingSize + 1];
char reply_ok[kCipherTextSize], reply_invalid[kCipherTextSize];
std::size_t reply_ok_len, reply_invalid_len;
std::vector<Client> clients;
std::deque<Due> due;
int epfd = -1;
long served = 0;

void drop(int fd) {
  clients[static_cast<std::size_t>(fd)].state = State::kFree;
  ++clients[static_cast<std::size_t>(fd)].generation;
  close(fd);
}

void send_reply(int fd) {
  Client& c = clients[static_cast<std::size_t>(fd)];
  char cipher[kCommandMax + 1], plain[kPlainTextSize];
  std::memcpy(cipher, c.in, c.len);
  cipher[c.len] = '\0';
  const Command* command =
      decrypt_text(&tables, cipher, plain) == 0 ? find_command(plain) : nullptr;
  bool ping = command != nullptr && command->action == Action::kPing;
  const char* r = ping ? reply_ok : reply_invalid;
  std::size_t n = ping ? reply_ok_len : reply_invalid_len;
  // The reply is short: it fits the socket's buffer whole.
  if (send(fd, r, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return drop(fd);
  c.state = State::kReplied;
  c.len = 0;
  ++served;
}

void on_readable(int fd, int64_t delay_ms) {
  Client& c = clients[static_cast<std::size_t>(fd)];
  char buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return drop(fd);
  if (n < 0) return;
  if (c.state != State::kCommand) {
    // After the reply only "quit" comes: end the session as the agent does.
    if (c.state == State::kReplied) drop(fd);
    return;
  }
  std::size_t take = static_cast<std::size_t>(n);
  if (c.len + take > kCommandMax) take = kCommandMax - c.len;
  std::memcpy(c.in + c.len, buf, take);
  c.len = static_cast<uint8_t>(c.len + take);
  // A command arrives whole in one segment on loopback; whole triples only.
  if (c.len % 3 != 0) return;
  c.state = State::kWaiting;
  if (delay_ms <= 0) return send_reply(fd);
  due.push_back(Due{now_ms() + delay_ms, fd, c.generation});
}

void on_accept(int lfd) {
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (static_cast<std::size_t>(fd) >= clients.size())
      clients.resize(static_cast<std::size_t>(fd) + 1);
    Client& c = clients[static_cast<std::size_t>(fd)];
    c.state = State::kCommand;
    c.len = 0;
    if (send(fd, greeting, kGreetingSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kGreetingSize)) {
      drop(fd);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: fake_agent PORT DELAY_MS [SECONDS]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int64_t delay_ms = atoi(argv[2]);
  int64_t end_ms = now_ms() + (argc > 3 ? atoi(argv[3]) : 120) * 1000;
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  make_key_tables(kKey, &tables);
  snprintf(greeting, sizeof greeting, "%s%s\n", kGreetingHead, kKey);
  encrypt_text(&tables, find_command("ping")->ok, reply_ok);
  encrypt_text(&tables, kReplyInvalidCommand, reply_invalid);
  reply_ok_len = std::strlen(reply_ok);
  reply_invalid_len = std::strlen(reply_invalid);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, kBacklog) != 0) {
    perror("fake_agent: listen");
    return 1;
  }
  epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);
  clients.resize(1024);
  printf("ready\n");
  fflush(stdout);

  epoll_event events[kEventBatch];
  while (stop == 0) {
    int64_t now = now_ms();
    if (now >= end_ms) break;
    // Replies are due in the order they were asked for: the delay is fixed.
    while (!due.empty() && due.front().at_ms <= now) {
      Due d = due.front();
      due.pop_front();
      const Client& c = clients[static_cast<std::size_t>(d.fd)];
      if (c.state == State::kWaiting && c.generation == d.generation) send_reply(d.fd);
    }
    int64_t wait = due.empty() ? 100 : due.front().at_ms - now;
    if (wait > 100) wait = 100;
    int n = epoll_wait(epfd, events, kEventBatch, static_cast<int>(wait));
    for (int k = 0; k < n; ++k) {
      if (events[k].data.fd == lfd)
        on_accept(lfd);
      else
        on_readable(events[k].data.fd, delay_ms);
    }
  }
  fprintf(stderr, "fake_agent: %ld replies\n", served);
  return 0;
}
