#include "agentctl/single.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "agentctl/command.h"
#include "agentctl/interrupt.h"
#include "agentctl/output.h"
#include "agentctl/resolve.h"
#include "agentctl/target.h"
#include "agentctl/trust.h"
#include "agentctl/wire.h"
#include "common/address.h"
#include "common/strings.h"

namespace {

/// Commands one session may carry: the agent takes 1001 receives, and the
/// last is kept for "quit".
constexpr int kSessionCommands = 1000;

struct Peer {
  /// The TLS context (null: plain text), and the agent's pin if any.
  SSL_CTX* tls;
  PinSource pin;
  char host[kHostSize];
  int port;
  /// "host:port" for messages, an IPv6 host in brackets.
  char where[kHostPortSize];
  SockAddr addr;
  /// When the lookup began: the connect time-out counts from there.
  int64_t begun_ms;
  SockAddr source_addr;
  const SockAddr* source;
};

// The command being sent, as output may show it; empty outside a command.
struct Shown {
  char text[kShownCommandSize] = "";
  const char* json() const { return text[0] != '\0' ? text : nullptr; }
};

// Where the script output of the command under way goes: printed as it
// comes, or kept for the command's JSON object.
struct ScriptOutput {
  bool json = false;
  LinePrinter lines;
  ScriptReport report;
};

void take_frame(void* ctx, const StreamFrame& f) {
  auto* o = static_cast<ScriptOutput*>(ctx);
  if (o->json)
    report_take(&o->report, f);
  else
    (void)print_frame(&o->lines, f);
}

// Lines are shown as they come: at once on a terminal, and with no more
// writes than reads into a pipe or a file.
void frames_taken(void* ctx) {
  if (!static_cast<ScriptOutput*>(ctx)->json) fflush(stdout);
}

// The script's report for the command's JSON object: null without a stream.
const ScriptReport* report_of(ScriptOutput* o, const Conn& c) {
  if (!c.streamed) return nullptr;
  o->report.ended = c.ended;
  o->report.end = c.end;
  return &o->report;
}

void print_failure(const Options& opt, const Peer& p, const char* what, int64_t elapsed_ms,
                   const Shown& shown, Status status = Status::kFailed,
                   const ScriptReport* script = nullptr) {
  char safe[kReplyShownSize];
  if (terminal_escape(what, safe) < 0) snprintf(safe, sizeof safe, "(unprintable)");
  fprintf(stderr, "agentctl: %s: %s\n", p.where, safe);
  if (!opt.json) return;
  Result r{p.host, p.port, status, nullptr, what, elapsed_ms, shown.json(), script};
  (void)write_json(r, stdout);
  fflush(stdout);
}

// Prints the reply in `c` and gives its status. In a session, a text line
// names the command it answers. A script that failed is said on standard
// error.
Status print_reply(const Options& opt, const Peer& p, const Conn& c, int64_t sent_ms,
                   const Shown& shown, ScriptOutput* out) {
  Status s = reply_is_ok(c.reply) ? Status::kOk : Status::kErr;
  if (opt.json) {
    Result r{p.host,       p.port,           s, c.reply, nullptr, now_ms() - sent_ms,
             shown.json(), report_of(out, c)};
    (void)write_json(r, stdout);
  } else {
    print_close(&out->lines);
    char reply[kReplyShownSize], command[kShownCommandSize * 4];
    if (terminal_escape(c.reply, reply) < 0) snprintf(reply, sizeof reply, "(unprintable)");
    if (opt.session && terminal_escape(shown.text, command) >= 0)
      printf("%s: %s\n", command, reply);
    else
      printf("%s\n", reply);
  }
  fflush(stdout);
  char ended[128];
  if (c.ended) {
    script_end_text(c.end, ended);
    if (ended[0] != '\0') fprintf(stderr, "agentctl: %s: %s\n", p.where, ended);
  }
  return s;
}

// Resolves the target and the source address; 0, or -1 after a message.
int prepare_peer(const Options& opt, Peer* p, const Shown& shown) {
  char err[256];
  p->port = default_port(opt);
  if (parse_target(opt.target, p->host, &p->port) != 0) {
    char shown[kEchoSize];
    fprintf(stderr, "agentctl: '%s' is not HOST[:PORT] or [IPV6]:PORT\n",
            echo_text(shown, opt.target));
    return -1;
  }
  format_host_port(p->host, p->port, p->where);
  p->begun_ms = now_ms();
  if (source_address(opt, &p->source_addr, &p->source, err) != 0) {
    fprintf(stderr, "agentctl: %s: %s\n", p->where, err);
    return -1;
  }
  if (resolve_host(p->host, p->port, source_family(p->source), opt.connect_timeout_ms, &p->addr,
                   err) != 0) {
    print_failure(opt, *p, err, now_ms() - p->begun_ms, shown);
    return -1;
  }
  return 0;
}

// Finds the agent's pin, under its name or the address it resolved to,
// and speaks TLS to it unless --plain and no pin say otherwise. Returns 0,
// or -1 after a message.
int prepare_tls(const Options& opt, const Trust& trust, Peer* p, TlsContext* tls,
                const Shown& shown) {
  char err[1024];
  IpAddress address;
  if (address_from_sockaddr(&p->addr.sa, sockaddr_size(p->addr), &address) != 0) address = {};
  if (trust_pin(opt, trust, p->host, p->port, address, &p->pin, err) != 0) {
    print_failure(opt, *p, err, now_ms() - p->begun_ms, shown);
    return -1;
  }
  if (tls_context(opt, trust_tls(opt, p->pin), p->pin.pin == nullptr, trust.cert_file,
                  trust.key_file, tls, err) != 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return -1;
  }
  p->tls = tls->ctx;
  return 0;
}

// Connects and waits for the greeting; 0, or -1 after a message. An agent
// accepted on --trust-new is recorded at once.
int open_session(const Options& opt, Trust* trust, const Peer& p, Conn* c, const Shown& shown) {
  Timeouts t{opt.connect_timeout_ms, opt.reply_timeout_ms};
  wire_use_tls(c, p.tls, p.host);
  wire_use_pin(c, p.pin.pin, p.pin.file, p.pin.line, p.pin.name, opt.trust_new);
  if (wire_start(c, p.addr, p.source, t, p.begun_ms) == 0) wire_wait(c);
  if (c->phase == Phase::kReady) {
    if (c->key_check.verdict != AgentKey::kNew) return 0;
    IpAddress address;
    if (address_from_sockaddr(&p.addr.sa, sockaddr_size(p.addr), &address) != 0) address = {};
    trust_learn(trust, p.host, p.port, address, c->key_check.seen);
    return trust_save(trust);
  }
  if (c->phase != Phase::kFailed && interrupt_signal != 0) {
    fprintf(stderr, "agentctl: %s: interrupted before the agent's greeting\n", p.where);
    return -1;
  }
  char what[512];
  wire_error_text(c, what);
  print_failure(opt, p, what, now_ms() - c->started_ms, shown);
  return -1;
}

// Sends one command and waits for its reply, the script's output passed
// on meanwhile. Returns the exit status of the reply (0 or 1), 2 after a
// message, or kInterruptedStatus.
int exchange(const Options& opt, const Peer& p, Conn* c, const char* command) {
  Shown shown;
  mask_command(command, shown.text);
  // Kept out of the stack: a report may grow to the output limit.
  static ScriptOutput out;
  out.json = opt.json;
  out.report = ScriptReport{};
  out.report.limit = opt.output_limit;
  c->sink = StreamSink{take_frame, frames_taken, &out};
  int64_t sent = now_ms();
  wire_send(c, command, sent);
  Phase phase = wire_wait(c);
  if (phase == Phase::kReady)
    return print_reply(opt, p, *c, sent, shown, &out) == Status::kOk ? 0 : 1;
  if (phase == Phase::kDone) return 0;
  if (!opt.json) {
    print_close(&out.lines);
    fflush(stdout);
  }
  if (phase != Phase::kFailed) {
    // The agent runs a command to its end whatever happens to the manager.
    print_failure(opt, p,
                  "interrupted: the command may still be running on the agent; its reply is lost",
                  now_ms() - sent, shown, Status::kInterrupted, report_of(&out, *c));
    wire_close(c);
    c->phase = Phase::kFailed;
    return kInterruptedStatus;
  }
  char what[512];
  wire_error_text(c, what);
  print_failure(opt, p, what, now_ms() - sent, shown, Status::kFailed, report_of(&out, *c));
  return 2;
}

// 0 when a session line may be sent, else -1 after a message.
int check_session_line(const Options& opt, int number, std::string_view text, bool have_password) {
  std::string_view word = command_word(text);
  char err[256];
  if (!opt.raw && check_command_word(word, err) != 0) {
    fprintf(stderr, "agentctl: line %d: %s\n", number, err);
    return -1;
  }
  if (takes_password(word) && word.size() == text.size() && !have_password) {
    fprintf(stderr,
            "agentctl: line %d: %.*s needs a password: --password-file, or after the word\n",
            number, static_cast<int>(word.size()), word.data());
    return -1;
  }
  return 0;
}

void say_goodbye(Conn* c) {
  if (c->phase != Phase::kReady) return;
  wire_send(c, "quit", now_ms());
  wire_wait(c);
}

}  // namespace

int run_single(const Options& opt, const char* command) {
  Shown shown;
  mask_command(command, shown.text);
  Trust trust;
  char err[512];
  if (trust_load(opt, &trust, err) != 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return 2;
  }
  Peer p;
  if (prepare_peer(opt, &p, shown) != 0) return interrupt_signal != 0 ? kInterruptedStatus : 2;
  TlsContext tls;
  if (prepare_tls(opt, trust, &p, &tls, shown) != 0) return 2;
  // The connection's buffers are large; keep them off the stack.
  auto c = std::make_unique<Conn>();
  c->want_stream = !opt.quiet;
  if (open_session(opt, &trust, p, c.get(), shown) != 0)
    return interrupt_signal != 0 ? kInterruptedStatus : 2;
  int status = exchange(opt, p, c.get(), command);
  say_goodbye(c.get());
  return status;
}

int run_session(const Options& opt) {
  char password[kPasswordSize] = {};
  char err[256];
  if (opt.password_file != nullptr && read_password_file(opt.password_file, password, err) != 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return 2;
  }
  Trust trust;
  if (trust_load(opt, &trust, err) != 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return 2;
  }
  Peer p;
  if (prepare_peer(opt, &p, Shown{}) != 0) return interrupt_signal != 0 ? kInterruptedStatus : 2;
  TlsContext tls;
  if (prepare_tls(opt, trust, &p, &tls, Shown{}) != 0) return 2;
  auto c = std::make_unique<Conn>();
  // "stream" takes one of the agent's 1001 receives: with 1000 commands the
  // agent ends the session after the last reply, and the "quit" is moot.
  c->want_stream = !opt.quiet;
  if (open_session(opt, &trust, p, c.get(), Shown{}) != 0)
    return interrupt_signal != 0 ? kInterruptedStatus : 2;
  int worst = 0, sent = 0, number = 0;
  // Room for the longest command, its line end and a byte to see overlong.
  char line[kCommandTextSize + 2];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    ++number;
    std::size_t n = std::strlen(line);
    if (n + 1 == sizeof line && line[n - 1] != '\n') {
      fprintf(stderr, "agentctl: line %d: command longer than %zu bytes\n", number,
              kCommandTextMax);
      worst = 2;
      break;
    }
    chop_newline(line);
    std::string_view text(line);
    std::size_t first = text.find_first_not_of(' ');
    // Blank lines would reach the agent as nothing: it never answers them.
    if (first == std::string_view::npos || text[first] == '#') continue;
    if (++sent > kSessionCommands) {
      fprintf(stderr, "agentctl: more than %d commands for one session\n", kSessionCommands);
      worst = 2;
      break;
    }
    std::string_view word = command_word(text);
    int len = static_cast<int>(text.size());
    // A line is checked as a command line is; a refused line ends the
    // session, since the lines after it may count on it.
    if (check_session_line(opt, number, text, password[0] != '\0') != 0) {
      worst = 2;
      break;
    }
    if (password[0] != '\0' && word.size() == text.size() && takes_password(word) &&
        append_argument(line, len, password) < 0) {
      fprintf(stderr, "agentctl: line %d: command too long\n", number);
      worst = 2;
      break;
    }
    int status = exchange(opt, p, c.get(), line);
    if (status > worst) worst = status;
    if (c->phase != Phase::kReady) break;
  }
  if (interrupt_signal != 0 && worst != kInterruptedStatus) {
    if (c->phase == Phase::kReady) fprintf(stderr, "agentctl: interrupted\n");
    worst = kInterruptedStatus;
  }
  explicit_bzero(password, sizeof password);
  explicit_bzero(line, sizeof line);
  say_goodbye(c.get());
  return worst;
}
