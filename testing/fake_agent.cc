#include "testing/fake_agent.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <string_view>

#include "cipher/codec.h"
#include "cipher/key.h"
#include "common/address.h"
#include "protocol/commands.h"
#include "protocol/frame.h"

namespace testing_support {

namespace {

constexpr int kBacklog = 4096;
constexpr int kEventBatch = 512;
/// Most cipher bytes kept of one command: the short commands tests and
/// benchmarks send ("ping" is 6 symbols).
constexpr std::size_t kCommandMax = 256;
/// Longest wait of the loop, so that a stop or the lifetime is seen.
constexpr int kWaitMs = 100;
constexpr uint64_t kListenTag = UINT64_MAX;
constexpr uint64_t kWakeTag = UINT64_MAX - 1;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class State : uint8_t {
  kFree,
  kHandshake,  ///< TLS handshake under way
  kCommand,    ///< reading a command
  kWaiting,    ///< a command is in; its answer is due
  kPieces,     ///< between the pieces of an answer
  kSilent,     ///< a command is in and none is answered
  kDone,       ///< every piece sent: what comes next is the manager's "quit"
};

struct Conn {
  State state = State::kFree;
  uint32_t generation = 0;
  std::size_t len = 0;
  std::size_t piece = 0;
  char in[kCommandMax];
  /// What a full socket did not take yet.
  std::string out;
  /// TLS over the socket, when the fake speaks it.
  SSL* ssl = nullptr;
};

// TLS 1.3 only, no tickets and no cache: each handshake is a full one at
// the least a server can do, so that the fake's side stays cheap.
SSL_CTX* NewServerContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

struct Due {
  int64_t at;
  int fd;
  uint32_t generation;
  bool operator>(const Due& o) const { return at > o.at; }
};

}  // namespace

// One run of the fake's event loop; every connection it accepted is closed
// when it ends.
class FakeLoop {
 public:
  explicit FakeLoop(FakeAgent* f) : f_(f), b_(f->behaviour_) {}
  ~FakeLoop() {
    for (std::size_t fd = 0; fd < conns_.size(); ++fd) {
      SSL_free(conns_[fd].ssl);
      if (conns_[fd].state != State::kFree) close(static_cast<int>(fd));
    }
    SSL_CTX_free(tls_);
  }
  FakeLoop(const FakeLoop&) = delete;
  FakeLoop& operator=(const FakeLoop&) = delete;

  int Run(const volatile sig_atomic_t* stop) {
    char key[kSessionKeySize];
    keyed_ = parse_greeting(b_.greeting, key) == 1;
    if (keyed_) {
      make_key_tables(key, &tables_);
      alive_ = Encipher(find_command("ping")->ok);
      invalid_ = Encipher(kReplyInvalidCommand);
    }
    if (!b_.tls_cert.empty() && (tls_ = NewServerContext(b_.tls_cert, b_.tls_key)) == nullptr)
      return -1;
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.ok()) return -1;
    if (b_.accept) Watch(f_->listen_.get(), EPOLL_CTL_ADD, EPOLLIN, kListenTag);
    if (f_->wake_.ok()) Watch(f_->wake_.get(), EPOLL_CTL_ADD, EPOLLIN, kWakeTag);
    conns_.resize(1024);
    int64_t end = NowMs() + int64_t{b_.lifetime_s} * 1000;
    epoll_event events[kEventBatch];
    while ((stop == nullptr || *stop == 0) && !f_->stop_) {
      int64_t now = NowMs();
      if (now >= end) break;
      while (!due_.empty() && due_.top().at <= now) {
        Due d = due_.top();
        due_.pop();
        const Conn& c = At(d.fd);
        if (c.generation == d.generation &&
            (c.state == State::kWaiting || c.state == State::kPieces))
          Answer(d.fd);
      }
      int64_t wait = due_.empty() ? kWaitMs : due_.top().at - now;
      if (wait > kWaitMs) wait = kWaitMs;
      if (wait < 0) wait = 0;
      int n = epoll_wait(epoll_.get(), events, kEventBatch, static_cast<int>(wait));
      for (int k = 0; k < n; ++k) {
        uint64_t tag = events[k].data.u64;
        if (tag == kListenTag) {
          Accept();
          continue;
        }
        if (tag == kWakeTag) continue;
        int fd = static_cast<int>(tag & UINT32_MAX);
        // A connection dropped earlier in this batch may have a successor
        // on the same descriptor.
        if (At(fd).state == State::kFree || At(fd).generation != tag >> 32) continue;
        if (At(fd).state == State::kHandshake) {
          Handshake(fd);
          continue;
        }
        if ((events[k].events & EPOLLOUT) != 0 && !Flush(fd)) continue;
        if ((events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) Readable(fd);
      }
    }
    return 0;
  }

 private:
  std::string Encipher(const char* text) const {
    char out[kCipherTextSize];
    encrypt_text(&tables_, text, out);
    return out;
  }

  Conn& At(int fd) {
    if (static_cast<std::size_t>(fd) >= conns_.size())
      conns_.resize(static_cast<std::size_t>(fd) + 1);
    return conns_[static_cast<std::size_t>(fd)];
  }

  void Watch(int fd, int op, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    (void)epoll_ctl(epoll_.get(), op, fd, &ev);
  }

  uint64_t TagOf(int fd) { return uint64_t{At(fd).generation} << 32 | static_cast<uint32_t>(fd); }

  void Drop(int fd) {
    Conn& c = At(fd);
    SSL_free(c.ssl);
    c.ssl = nullptr;
    c.state = State::kFree;
    ++c.generation;
    c.out.clear();
    close(fd);
  }

  // Sends what is left, then stops watching for room. False when the
  // connection was dropped.
  bool Flush(int fd) {
    Conn& c = At(fd);
    while (!c.out.empty()) {
      ssize_t n = Write(fd, c.out);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (n <= 0) {
        Drop(fd);
        return false;
      }
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    Watch(fd, EPOLL_CTL_MOD, EPOLLIN, TagOf(fd));
    return true;
  }

  // Sends `bytes` after what waits already; keeps what the socket does not
  // take. False when the connection was dropped.
  bool Send(int fd, std::string_view bytes) {
    Conn& c = At(fd);
    bool idle = c.out.empty();
    c.out.append(bytes);
    if (!idle) return true;
    if (!Flush(fd)) return false;
    if (!At(fd).out.empty()) Watch(fd, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT, TagOf(fd));
    return true;
  }

  // send() or SSL_write(), with a socket's results: -1 and EAGAIN while the
  // socket has no room.
  ssize_t Write(int fd, std::string_view bytes) {
    SSL* ssl = At(fd).ssl;
    if (ssl == nullptr) return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) return n;
    int e = SSL_get_error(ssl, n);
    ERR_clear_error();
    errno = e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? EAGAIN : EPIPE;
    return -1;
  }

  // recv() or SSL_read(), likewise; 0 at the end.
  ssize_t Read(int fd, char* buf, std::size_t size) {
    SSL* ssl = At(fd).ssl;
    if (ssl == nullptr) return recv(fd, buf, size, 0);
    int n = SSL_read(ssl, buf, static_cast<int>(size));
    if (n > 0) return n;
    int e = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    return 0;
  }

  // Moves a TLS handshake on; greets once it is complete.
  void Handshake(int fd) {
    Conn& c = At(fd);
    int rc = SSL_do_handshake(c.ssl);
    if (rc == 1) {
      ++f_->handshakes_;
      c.state = State::kCommand;
      Watch(fd, EPOLL_CTL_MOD, EPOLLIN, TagOf(fd));
      Send(fd, b_.greeting);
      return;
    }
    int e = SSL_get_error(c.ssl, rc);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ)
      Watch(fd, EPOLL_CTL_MOD, EPOLLIN, TagOf(fd));
    else if (e == SSL_ERROR_WANT_WRITE)
      Watch(fd, EPOLL_CTL_MOD, EPOLLOUT, TagOf(fd));
    else
      Drop(fd);
  }

  void Accept() {
    for (;;) {
      SockAddr peer;
      socklen_t len = sizeof peer;
      int fd = accept4(f_->listen_.get(), &peer.sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ++f_->accepted_;
      if (b_.record_peers) {
        char name[kManagerNameSize];
        if (peer_name(&peer.sa, len, name) < 0) name[0] = '\0';
        std::lock_guard<std::mutex> hold(f_->mu_);
        f_->peers_.push_back(name);
      }
      if (b_.refuse) {
        if (b_.reset) {
          linger hard{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close(fd);
        continue;
      }
      Conn& c = At(fd);
      c.state = State::kCommand;
      c.len = 0;
      c.piece = 0;
      Watch(fd, EPOLL_CTL_ADD, EPOLLIN, TagOf(fd));
      if (tls_ != nullptr) {
        c.ssl = SSL_new(tls_);
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1) {
          Drop(fd);
          continue;
        }
        SSL_set_accept_state(c.ssl);
        c.state = State::kHandshake;
        Handshake(fd);
        continue;
      }
      Send(fd, b_.greeting);
    }
  }

  void Readable(int fd) {
    Conn& c = At(fd);
    char buf[512];
    ssize_t n = Read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Drop(fd);
    if (n < 0) return;
    // After the last piece only "quit" comes: end as the agent does.
    if (c.state == State::kDone) return Drop(fd);
    // Anything else while a command is answered, or never will be, is
    // not read as a command.
    if (c.state != State::kCommand) return;
    std::size_t take = static_cast<std::size_t>(n);
    if (c.len + take > kCommandMax) take = kCommandMax - c.len;
    std::memcpy(c.in + c.len, buf, take);
    c.len += take;
    // A command comes whole in one segment on loopback: whole triples.
    if (c.len == 0 || c.len % 3 != 0) return;
    if (b_.silent || !keyed_) {
      c.state = State::kSilent;
      if (b_.close_after) Drop(fd);
      return;
    }
    c.state = State::kWaiting;
    if (b_.delay_ms <= 0) return Answer(fd);
    due_.push(Due{NowMs() + b_.delay_ms, fd, c.generation});
  }

  // The answer to the command in, or its next piece.
  void Answer(int fd) {
    Conn& c = At(fd);
    if (!b_.pieces.empty()) {
      if (c.piece == 0) ++f_->replies_;
      if (!Send(fd, b_.pieces[c.piece++])) return;
      if (c.piece < b_.pieces.size()) {
        c.state = State::kPieces;
        due_.push(Due{NowMs() + b_.gap_ms, fd, c.generation});
        return;
      }
      c.state = State::kDone;
      if (b_.close_after) Drop(fd);
      return;
    }
    char cipher[kCommandMax + 1], plain[kPlainTextSize];
    std::memcpy(cipher, c.in, c.len);
    cipher[c.len] = '\0';
    c.len = 0;
    const Command* command =
        decrypt_text(&tables_, cipher, plain) == 0 ? find_command(plain) : nullptr;
    if (command != nullptr && command->action == Action::kQuit) return Drop(fd);
    // A registered manager's agent from before the stream: "ping" and the
    // scripts succeed, every other word is unknown to it.
    bool known = command != nullptr &&
                 (command->action == Action::kPing || command->action == Action::kScript);
    ++f_->replies_;
    if (!Send(fd, known ? (command->action == Action::kPing ? alive_ : Encipher(command->ok))
                        : invalid_))
      return;
    c.state = State::kCommand;
    if (b_.close_after) Drop(fd);
  }

  FakeAgent* f_;
  const FakeBehaviour& b_;
  UniqueFd epoll_;
  SSL_CTX* tls_ = nullptr;
  bool keyed_ = false;
  KeyTables tables_;
  std::string alive_, invalid_;
  std::vector<Conn> conns_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
};

FakeAgent::FakeAgent(FakeBehaviour behaviour, const char* address, int port)
    : behaviour_(std::move(behaviour)) {
  IpAddress a;
  SockAddr s;
  if (address_parse(address, &a) != 0) return;
  socklen_t len = address_sockaddr(a, port, &s);
  listen_.reset(socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int one = 1;
  if (behaviour_.reuse_port) setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (!listen_.ok() || setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listen_.get(), &s.sa, len) != 0 || listen(listen_.get(), kBacklog) != 0 ||
      getsockname(listen_.get(), &s.sa, &len) != 0)
    return;
  port_ = ntohs(a.family == AF_INET ? s.in.sin_port : s.in6.sin6_port);
}

FakeAgent::~FakeAgent() {
  stop_ = true;
  if (wake_.ok()) {
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

void FakeAgent::Start() {
  if (port_ == 0 || thread_.joinable()) return;
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  thread_ = std::thread([this] {
    FakeLoop loop(this);
    (void)loop.Run(nullptr);
  });
}

int FakeAgent::Run(const volatile sig_atomic_t* stop) {
  if (port_ == 0) return -1;
  FakeLoop loop(this);
  return loop.Run(stop);
}

std::vector<std::string> FakeAgent::peers() {
  std::lock_guard<std::mutex> hold(mu_);
  return peers_;
}

}  // namespace testing_support
