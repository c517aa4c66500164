#include "session/session.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "cipher/codec.h"
#include "common/io.h"
#include "common/strings.h"
#include "log/escape.h"
#include "log/forward.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "session/dispatch.h"
#include "session/requests.h"
#include "transport/tls_server.h"
#include "transport/tls_session.h"

namespace {

// The first bytes of a TLS handshake: a record of type 22, version 3.x.
// No cipher text begins so (its symbols are printable).
bool IsTlsHello(const char* data, ssize_t len) {
  return len >= 2 && data[0] == 0x16 && data[1] == 0x03;
}

// Waits until the connection has bytes for us. Returns 1 then, 0 when the
// channel has ended (the agent stops: no further command is taken), -1 on
// an error.
int AwaitCommand(Session* s) {
  if (transport_pending(&s->link)) return 1;
  LogForwardFlush();  // its records reach the log before it waits
  for (;;) {
    pollfd p[2] = {{s->Acc, POLLIN, 0}, {s->channel, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // The channel speaks only to answer a request: anything on it now is
    // its end.
    if (p[1].revents != 0) return 0;
    return 1;
  }
}

}  // namespace

int SendPacket(Session* s, const char* text) {
  LogPrint(log_file, LV_TRACE, "send packet [%s]\n", text);
  // encrypt_text terminates what it writes. Static, as the log's record:
  // fewer distinct stack pages for a new session process to fault in.
  static char cipher[kCipherWorkSize];
  encrypt_text(&s->tables, text, cipher);
  LogPrint(log_file, LV_DEBUG, "[DEBUG] encrypt:%s\n", cipher);
  // The records of the command go before its reply: a manager that has
  // the reply finds them in the log once the listener has written them.
  LogForwardFlush();
  // The transport never raises SIGPIPE: a peer that reset the connection
  // ends the session through the next receive.
  size_t len = strlen(cipher), sent = 0;
  while (sent < len) {
    ssize_t n = transport_write(&s->link, std::string_view(cipher + sent, len - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<int>(sent);
}

int Agent(Session* s) {
  LogPrint(log_file, LV_INFO, "Agent Starting ...\n");
  s->link.fd = s->Acc;
  if (tls_server_enabled()) {
    LogForwardFlush();  // a handshake may wait until the session's limit
    char reason[kTlsMessageSize];
    if (tls_server_start(&s->link, s->Acc, reason) != 0 ||
        tls_handshake(&s->link, kHandshakeMillis, reason, s->channel) != 0) {
      // A peer that sent nothing is a port probe, not a failed manager; the
      // failures go through the rate limit, as a flood could repeat them.
      if (tls_peer_silent(&s->link))
        LogPrint(log_file, LV_INFO, "%s closed before a TLS handshake\n", s->manager);
      else
        LogLimited(kRecHandshake, LV_ERROR, "TLS handshake with %s failed: %s\n", s->manager,
                   reason);
      transport_end(&s->link);
      return 0;
    }
    // With mutual TLS, which manager key came, and what admitted it.
    char peer[kPeerTextSize], shown[kPeerTextSize * 4];
    tls_peer_text(&s->link, peer);
    LogPrint(log_file, LV_TRACE, "TLS %s with %s%s%s\n", transport_protocol(&s->link), s->manager,
             peer[0] != '\0' ? ", manager " : "", escape_text(shown, peer));
  }
  LogPrint(log_file, LV_INFO,
           s->manager_active ? "manager(%s) is active\n" : "not regist manager(%s)\n", s->manager);
  make_session_key(s->key);

  static char line[kCommandSize + 1];
  int n = snprintf(line, sizeof line, "%s%s\n", kGreetingHead, s->key);
  LogForwardFlush();
  if (transport_write(&s->link, std::string_view(line, static_cast<size_t>(n))) < 0) {
    // Not fatal here: the receive loop finds the connection gone.
  }
  // The limit's end ends the process by the signal's default action: the
  // kernel closes the connection, and no handler has work to do.
  signal(SIGALRM, SIG_DFL);
  alarm(kSessionSeconds);

  for (int budget = kReceiveBudget; budget > 0; --budget) {
    int ready = AwaitCommand(s);
    if (ready == 0) {
      LogPrint(log_file, LV_INFO, "the agent stops: session of manager(%s) ends\n", s->manager);
      break;
    }
    ssize_t got = ready < 0 ? -1 : transport_read(&s->link, std::span<char>(line, kCommandSize));
    if (got < 0) {
      // perror's own line, written whole: perror itself would duplicate
      // the descriptor, a call the session may not make.
      char text[128];
      int len = snprintf(text, sizeof text, "recv: %s\n", strerror(errno));
      if (len > 0) (void)write_all(STDERR_FILENO, text, static_cast<size_t>(len));
      break;
    }
    // A closed connection would give 0 bytes for every receive left.
    if (got == 0) break;
    // The received bytes and a terminator: all a command text needs, with
    // no need to clear the whole area (each page cleared is a page copied
    // in a freshly forked process).
    line[got] = '\0';
    if (s->link.tls == nullptr && budget == kReceiveBudget && IsTlsHello(line, got))
      LogPrint(log_file, LV_ERROR, "manager(%s) began a TLS handshake on a plain port\n",
               s->manager);
    if (chop_newline(line) == 0) continue;
    if (DoCommand(s, line) == -1) break;
    if (AgentStopping()) {
      // The agent stopped while the request ran: it was answered, and
      // nothing more is.
      LogPrint(log_file, LV_INFO, "the agent stops: session of manager(%s) ends\n", s->manager);
      break;
    }
  }
  alarm(0);
  transport_end(&s->link);
  LogPrint(log_file, LV_DEBUG, "[DEBUG] Agent:end\n");
  return 0;
}
