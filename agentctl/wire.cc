#include "agentctl/wire.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "agentctl/command.h"
#include "agentctl/interrupt.h"
#include "protocol/commands.h"
#include "transport/tls_client.h"

namespace {

constexpr char kRefusedText[] =
    "greeting: the agent closed the connection before its greeting (is this manager's"
    " address among its allowed managers? is it at its session limits?)";

void close_conn(Conn* c) {
  transport_end(&c->link);
  c->fd.reset();
  c->link.fd = -1;
}

void fail(Conn* c, const char* stage, Failure f, int err, const char* detail = "") {
  close_conn(c);
  c->phase = Phase::kFailed;
  c->stage = stage;
  c->failure = f;
  c->err = err;
  c->detail = detail;
  c->failed_ms = now_ms();
}

// A connection the agent dropped once the session's time was up.
bool session_expired(const Conn* c) {
  bool dropped = c->failure == Failure::kClosed ||
                 (c->failure == Failure::kSystem && (c->err == EPIPE || c->err == ECONNRESET));
  return dropped && c->failed_ms - c->started_ms >= kAgentSessionMs;
}

const char* stage_of(Phase p) {
  switch (p) {
    case Phase::kConnecting:
      return "connect";
    case Phase::kHandshake:
      return "handshake";
    case Phase::kGreeting:
      return "greeting";
    case Phase::kSending:
      return "send";
    default:
      return "reply";
  }
}

// Every byte of a session passes through these two, plain or TLS. Both
// return what recv and send return; neither raises SIGPIPE.
ssize_t conn_read(Conn* c, std::size_t room) {
  return transport_read(&c->link, std::span<char>(c->in + c->in_len, room));
}

ssize_t conn_write(Conn* c) {
  return transport_write(&c->link, std::string_view(c->out + c->out_off, c->out_len - c->out_off));
}

// A read or write failed with `err`: a TLS failure says the library's reason.
void fail_io(Conn* c, const char* stage, int err) {
  if (err != EPROTO || c->link.tls == nullptr) return fail(c, stage, Failure::kSystem, err);
  snprintf(c->tls_reason, sizeof c->tls_reason, "%s", transport_last_error());
  fail(c, stage, Failure::kTls, 0, c->tls_reason);
}

void step_handshake(Conn* c) {
  int rc = tls_handshake_step(&c->link, &c->tls_wants, c->tls_reason);
  if (rc == 0) return;
  if (rc > 0) {
    c->phase = Phase::kGreeting;
    c->in_len = 0;
    return;
  }
  // Nothing came back at all: the agent closed at once, as it does for a
  // manager it refuses; said as for a plain connection.
  if (tls_peer_silent(&c->link)) return fail(c, "greeting", Failure::kClosed, 0);
  if (tls_peer_plain(&c->link)) return fail(c, "handshake", Failure::kPlain, 0);
  fail(c, "handshake", Failure::kTls, 0, c->tls_reason);
}

// Connected: the greeting comes next, or first the TLS handshake.
void connected(Conn* c) {
  c->in_len = 0;
  c->link.fd = c->fd.get();
  if (c->tls == nullptr) {
    c->phase = Phase::kGreeting;
    return;
  }
  if (tls_client_start(&c->link, c->fd.get(), c->tls, c->tls_host, c->tls_reason) != 0)
    return fail(c, "handshake", Failure::kTls, 0, c->tls_reason);
  tls_client_check(&c->link, &c->key_check);
  c->phase = Phase::kHandshake;
  step_handshake(c);
}

// The greeting shares the connect time-out: the agent sends it at once.
void finish_connect(Conn* c, short revents) {
  // Writable without an error flag: connected, no need to ask.
  if ((revents & (POLLERR | POLLHUP)) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c->fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(c, "connect", Failure::kSystem, err);
  }
  connected(c);
}

void read_greeting(Conn* c) {
  ssize_t n = conn_read(c, kGreetingSize - c->in_len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    return fail_io(c, "greeting", errno);
  }
  if (n == 0) return fail(c, "greeting", Failure::kClosed, 0);
  c->in_len += static_cast<std::size_t>(n);
  int rc = parse_greeting(std::string_view(c->in, c->in_len), c->key);
  if (rc < 0) return fail(c, "greeting", Failure::kProtocol, 0, "not an agent greeting");
  if (rc == 0) return;
  make_key_tables(c->key, &c->tables);
  c->phase = Phase::kReady;
  c->has_reply = false;
}

void write_command(Conn* c) {
  ssize_t n = conn_write(c);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    // A failure while saying goodbye loses nothing.
    if (c->quitting) {
      close_conn(c);
      c->phase = Phase::kDone;
      return;
    }
    return fail_io(c, "send", errno);
  }
  c->out_off += static_cast<std::size_t>(n);
  if (c->out_off < c->out_len) return;
  if (c->quitting) {
    transport_end(&c->link);
    shutdown(c->fd.get(), SHUT_RDWR);
    close_conn(c);
    c->phase = Phase::kDone;
    return;
  }
  c->phase = Phase::kReceiving;
  c->in_len = 0;
  c->quiet_ms = 0;
}

// Enciphers `command` and begins to send it.
void send_text(Conn* c, const char* command, int64_t now) {
  encrypt_text(&c->tables, command, c->out);
  c->out_len = std::strlen(c->out);
  c->out_off = 0;
  c->quitting = is_quit_word(command_word(command));
  c->has_reply = false;
  c->reply[0] = '\0';
  c->phase = Phase::kSending;
  c->deadline_ms = now + c->timeouts.reply_ms;
  write_command(c);
}

void take_reply(Conn* c, int64_t now) {
  c->quiet_ms = 0;
  if (std::strcmp(c->reply, kReplyStreamOn) == 0) c->streaming = true;
  // The answer to "stream", whatever it was: now the command itself.
  if (c->deferred != nullptr) {
    const char* command = c->deferred;
    c->deferred = nullptr;
    return send_text(c, command, now);
  }
  c->phase = Phase::kReady;
  c->has_reply = true;
}

// The agent closed while a reply was awaited: what came before is the
// reply, if it is one.
void closed_in_reply(Conn* c, int64_t now) {
  ReplyState s = judge_reply(&c->tables, std::string_view(c->in, c->in_len), c->reply);
  if (s == ReplyState::kKnown || s == ReplyState::kPlausible) return take_reply(c, now);
  // An agent ends the session with no reply when the script outran its
  // time-out; with the stream it says so first.
  if (c->in_len == 0 && c->ended && c->end.how == ScriptEndHow::kTimeout)
    return fail(c, "reply", Failure::kScriptTimeout, 0);
  if (c->in_len == 0) return fail(c, "reply", Failure::kClosed, 0);
  fail(c, "reply", Failure::kProtocol, 0, "connection closed within a reply");
}

// Judges the reply bytes received so far.
void judge_in(Conn* c, int64_t now) {
  switch (judge_reply(&c->tables, std::string_view(c->in, c->in_len), c->reply)) {
    case ReplyState::kKnown:
      return take_reply(c, now);
    case ReplyState::kPlausible:
      c->quiet_ms = now + kReplyQuietMs;
      return;
    case ReplyState::kPartial:
      c->quiet_ms = 0;
      return;
    case ReplyState::kInvalid:
      return fail(c, "reply", Failure::kProtocol, 0, "not an agent reply");
  }
}

void read_reply(Conn* c, int64_t now) {
  // One byte more than the longest reply, so that an overlong one shows.
  ssize_t n = conn_read(c, kReplyCipherMax + 1 - c->in_len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    return fail_io(c, "reply", errno);
  }
  if (n == 0) return closed_in_reply(c, now);
  c->in_len += static_cast<std::size_t>(n);
  judge_in(c, now);
}

// Bytes taken by one read while the stream is on: many frames at once.
constexpr std::size_t kStreamReadSize = 16384;

// A read while the stream is on: the frames it brings are passed on as
// they come, and what follows them is the reply.
void read_streamed(Conn* c, int64_t now) {
  char buf[kStreamReadSize];
  ssize_t n = transport_read(&c->link, std::span<char>(buf, sizeof buf));
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    return fail_io(c, "reply", errno);
  }
  if (n == 0) return closed_in_reply(c, now);
  std::string_view in(buf, static_cast<std::size_t>(n));
  bool frames = false;
  while (!in.empty() && c->in_len == 0) {
    StreamFrame f;
    int rc = stream_read(&c->frames, &c->tables, &in, &f);
    if (rc < 0) return fail(c, "reply", Failure::kProtocol, 0, "not an agent's script output");
    if (rc != 1) break;
    c->streamed = frames = true;
    if (f.kind != kStreamEnd) {
      if (c->sink.frame != nullptr) c->sink.frame(c->sink.ctx, f);
      continue;
    }
    if (parse_script_end(f.text, &c->end) != 0)
      return fail(c, "reply", Failure::kProtocol, 0, "not an agent's script output");
    c->ended = true;
  }
  if (frames) {
    // The reply time-out is the longest silence: the script is at work.
    c->deadline_ms = now + c->timeouts.reply_ms;
    if (c->sink.batch_done != nullptr) c->sink.batch_done(c->sink.ctx);
  }
  if (in.empty()) return;
  // One byte more than the longest reply, so that an overlong one shows.
  std::size_t take = kReplyCipherMax + 1 - c->in_len;
  if (take > in.size()) take = in.size();
  std::memcpy(c->in + c->in_len, in.data(), take);
  c->in_len += take;
  judge_in(c, now);
}

// True for the alerts of an agent that refused this manager's key, or
// wanted one: the user's next step is the agent's managers.pins.
bool refused_manager_key(std::string_view reason) {
  return reason.find("alert") != std::string_view::npos &&
         (reason.find("certificate") != std::string_view::npos ||
          reason.find("unknown ca") != std::string_view::npos);
}

// A key the handshake refused: which, against what, and what to do.
void key_error_text(const Conn* c, std::span<char> out) {
  char seen[kFingerprintSize], pinned[kFingerprintSize];
  key_pin_text(c->key_check.seen, seen);
  if (c->key_check.verdict == AgentKey::kUnknown) {
    snprintf(out.data(), out.size(),
             "%s: TLS: %s; if that is its key (agent -K DIR prints it on the agent's host), pin "
             "it with --pin %s, or accept and record it with --trust-new",
             c->stage, c->detail, seen);
    return;
  }
  key_pin_text(*c->key_check.pin, pinned);
  if (c->pin_file == nullptr) {
    snprintf(out.data(), out.size(),
             "%s: the agent's key has changed: it presents %s, --pin gives %s", c->stage, seen,
             pinned);
    return;
  }
  snprintf(out.data(), out.size(),
           "%s: the agent's key has changed: it presents %s, %s:%d has %s (if the agent's key "
           "was made anew: agentctl --forget %s, then --trust-new records the new one)",
           c->stage, seen, c->pin_file, c->pin_line, pinned, c->pin_name);
}

}  // namespace

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void wire_use_tls(Conn* c, SSL_CTX* ctx, const char* host) {
  c->tls = ctx;
  c->tls_host = host;
}

void wire_use_pin(Conn* c, const KeyPin* pin, const char* file, int line, const char* name,
                  bool trust_new) {
  c->key_check.pin = pin;
  c->key_check.trust_new = trust_new;
  c->pin_file = file;
  c->pin_line = line;
  snprintf(c->pin_name, sizeof c->pin_name, "%s", name);
}

void wire_close(Conn* c) { close_conn(c); }

int wire_start(Conn* c, const SockAddr& dest, const SockAddr* source, Timeouts t, int64_t now) {
  int fd = socket(dest.sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int socket_errno = errno;
  transport_end(&c->link);
  c->fd.reset(fd);
  c->link.fd = fd;
  c->timeouts = t;
  c->started_ms = now;
  c->deadline_ms = now + t.connect_ms;
  c->quiet_ms = 0;
  c->in_len = c->out_len = c->out_off = 0;
  c->quitting = c->has_reply = false;
  c->reply[0] = '\0';
  c->stream_asked = c->streaming = c->streamed = c->ended = false;
  c->deferred = nullptr;
  c->key_check.verdict = AgentKey::kUnchecked;
  c->failure = Failure::kNone;
  c->stage = "";
  c->detail = "";
  c->err = 0;
  if (!c->fd.ok()) {
    fail(c, "socket", Failure::kSystem, socket_errno);
    return -1;
  }
  if (source != nullptr) {
    // Many sessions from one address: let connect pick each local port, as
    // bind alone would reserve one per socket whatever the destination.
    int one = 1;
    if (setsockopt(c->fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0) {
      // Without it bind picks the port at once: fewer sessions at a time.
    }
    if (source->sa.sa_family != dest.sa.sa_family) {
      fail(c, "bind", Failure::kSystem, EAFNOSUPPORT);
      return -1;
    }
    if (bind(c->fd.get(), &source->sa, sockaddr_size(*source)) != 0) {
      fail(c, "bind", Failure::kSystem, errno);
      return -1;
    }
  }
  if (connect(c->fd.get(), &dest.sa, sockaddr_size(dest)) == 0) {
    connected(c);
    return c->phase == Phase::kFailed ? -1 : 0;
  }
  if (errno != EINPROGRESS) {
    fail(c, "connect", Failure::kSystem, errno);
    return -1;
  }
  c->phase = Phase::kConnecting;
  return 0;
}

void wire_send(Conn* c, const char* command, int64_t now) {
  c->streamed = c->ended = false;
  c->end = ScriptEnd{};
  c->frames.open = false;
  c->deferred = nullptr;
  if (c->want_stream && !c->stream_asked && runs_script(find_command(command_word(command)))) {
    c->stream_asked = true;
    c->deferred = command;
    return send_text(c, kStreamWord, now);
  }
  send_text(c, command, now);
}

short wire_events(const Conn* c) {
  switch (c->phase) {
    case Phase::kConnecting:
    case Phase::kSending:
      return POLLOUT;
    case Phase::kGreeting:
    case Phase::kReceiving:
      return POLLIN;
    case Phase::kHandshake:
      return c->tls_wants;
    default:
      return 0;
  }
}

int64_t wire_wake(const Conn* c) {
  if (wire_events(c) == 0) return INT64_MAX;
  if (c->quiet_ms != 0 && c->quiet_ms < c->deadline_ms) return c->quiet_ms;
  return c->deadline_ms;
}

void wire_step(Conn* c, short revents, int64_t now) {
  if (revents != 0) {
    switch (c->phase) {
      case Phase::kConnecting:
        finish_connect(c, revents);
        break;
      case Phase::kHandshake:
        step_handshake(c);
        break;
      case Phase::kGreeting:
        read_greeting(c);
        break;
      case Phase::kSending:
        write_command(c);
        break;
      case Phase::kReceiving:
        if (c->streaming)
          read_streamed(c, now);
        else
          read_reply(c, now);
        break;
      default:
        break;
    }
  }
  // At the time-out, a reply that only might go on is better than none.
  if (c->phase == Phase::kReceiving && c->quiet_ms != 0 &&
      (now >= c->quiet_ms || now >= c->deadline_ms))
    return take_reply(c, now);
  if (wire_events(c) != 0 && now >= c->deadline_ms) {
    const char* stage = stage_of(c->phase);
    // A partial "quit" on a slow line is no reason to fail a done session.
    if (c->phase == Phase::kSending && c->quitting) {
      close_conn(c);
      c->phase = Phase::kDone;
      return;
    }
    fail(c, stage, Failure::kTimeout, 0);
  }
}

Phase wire_wait(Conn* c) {
  sigset_t saved;
  block_interrupts(&saved);
  for (;;) {
    short events = wire_events(c);
    if (events == 0 || interrupt_signal != 0) break;
    int64_t now = now_ms();
    int64_t wait = wire_wake(c) - now;
    if (wait < 0) wait = 0;
    if (wait > 60000) wait = 60000;
    pollfd p{c->fd.get(), events, 0};
    timespec ts{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
    int rc = ppoll(&p, 1, &ts, &saved);
    if (rc < 0 && errno != EINTR) {
      fail(c, stage_of(c->phase), Failure::kSystem, errno);
      break;
    }
    wire_step(c, rc > 0 ? p.revents : 0, now_ms());
  }
  restore_interrupts(&saved);
  return c->phase;
}

bool refused_before_greeting(const Conn* c) {
  // A reset while connecting comes after the handshake: a listener that
  // refuses outright answers a SYN with ECONNREFUSED.
  bool reset = c->failure == Failure::kSystem && c->err == ECONNRESET;
  if (std::strcmp(c->stage, "connect") == 0) return reset;
  if (std::strcmp(c->stage, "greeting") != 0 || c->in_len != 0) return false;
  return c->failure == Failure::kClosed || reset;
}

void wire_error_text(const Conn* c, std::span<char> out) {
  char expired[64];
  snprintf(expired, sizeof expired, " (the agent ends a session %u s after its greeting)",
           kSessionSeconds);
  switch (c->failure) {
    case Failure::kTimeout: {
      int ms = c->stage[0] == 'c' || c->stage[0] == 'g' || c->stage[0] == 'h'
                   ? c->timeouts.connect_ms
                   : c->timeouts.reply_ms;
      // An agent that speaks TLS waits for a handshake and never greets a
      // plain manager: the likeliest reason for this silence.
      bool plain_greeting = c->tls == nullptr && std::strcmp(c->stage, "greeting") == 0;
      snprintf(out.data(), out.size(), "%s: timed out after %g s%s", c->stage,
               static_cast<double>(ms) / 1000.0,
               plain_greeting ? " (does the agent speak TLS? drop --plain)" : "");
      return;
    }
    case Failure::kClosed:
      if (refused_before_greeting(c)) {
        snprintf(out.data(), out.size(), "%s", kRefusedText);
        return;
      }
      snprintf(out.data(), out.size(), "%s: connection closed by the agent%s", c->stage,
               session_expired(c) ? expired : "");
      return;
    case Failure::kProtocol:
      snprintf(out.data(), out.size(), "%s: %s", c->stage, c->detail);
      return;
    case Failure::kTls:
      if (c->key_check.verdict == AgentKey::kChanged || c->key_check.verdict == AgentKey::kUnknown)
        return key_error_text(c, out);
      snprintf(out.data(), out.size(), "%s: TLS: %s%s", c->stage, c->detail,
               refused_manager_key(c->detail)
                   ? " (does the agent's managers.pins list this manager's key? agentctl "
                     "--make-key prints it)"
                   : "");
      return;
    case Failure::kSystem:
      if (refused_before_greeting(c)) {
        snprintf(out.data(), out.size(), "%s", kRefusedText);
        return;
      }
      snprintf(out.data(), out.size(), "%s: %s%s", c->stage, strerror(c->err),
               session_expired(c) ? expired : "");
      return;
    case Failure::kPlain:
      if (c->key_check.pin != nullptr && c->pin_file != nullptr) {
        snprintf(out.data(), out.size(),
                 "%s: the agent speaks plain text, not TLS, although %s:%d pins its key (if it "
                 "no longer speaks TLS: agentctl --forget %s)",
                 c->stage, c->pin_file, c->pin_line, c->pin_name);
        return;
      }
      snprintf(out.data(), out.size(),
               "%s: the agent speaks plain text, not TLS (to talk to it unencrypted, use "
               "--plain)",
               c->stage);
      return;
    case Failure::kScriptTimeout:
      snprintf(out.data(), out.size(), "the script timed out on the agent after %d s",
               c->end.value);
      return;
    case Failure::kNone:
      snprintf(out.data(), out.size(), "no failure");
      return;
  }
}
