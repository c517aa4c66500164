#include "session/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cipher/codec.h"
#include "common/globals.h"
#include "common/io.h"
#include "common/session_data.h"
#include "common/strings.h"
#include "log/escape.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "registry/lookup.h"
#include "session/dispatch.h"
#include "transport/tls.h"
#include "transport/transport.h"

namespace {

// The lookup copies the stored password here; the session never reads it.
SESSION_WRITTEN char manager_password[256];

// The session's connection: Acc, with TLS over it once the handshake is done.
SESSION_WRITTEN Transport session_link;

Transport* Link() {
  session_link.fd = Acc;
  return &session_link;
}

// The first bytes of a TLS handshake: a record of type 22, version 3.x.
// No cipher text begins so (its symbols are printable).
bool IsTlsHello(const char* data, ssize_t len) {
  return len >= 2 && data[0] == 0x16 && data[1] == 0x03;
}

}  // namespace

int SendPacket(const KeyTables* tables, const char* text) {
  LogPrint(log_file, LV_TRACE, "send packet [%s]\n", text);
  // encrypt_text terminates what it writes. Static, as the log's record:
  // fewer distinct stack pages for a new session process to fault in.
  static char cipher[kCipherWorkSize];
  encrypt_text(tables, text, cipher);
  LogPrint(log_file, LV_DEBUG, "[DEBUG] encrypt:%s\n", cipher);
  // The transport never raises SIGPIPE: a peer that reset the connection
  // ends the session through the next receive.
  size_t len = strlen(cipher), sent = 0;
  while (sent < len) {
    ssize_t n = transport_write(Link(), std::string_view(cipher + sent, len - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<int>(sent);
}

int Agent(const char* manager) {
  LogPrint(log_file, LV_INFO, "Agent Starting ...\n");
  if (tls_server_enabled()) {
    char reason[kTlsMessageSize];
    if (tls_server_start(Link(), Acc, reason) != 0 ||
        tls_handshake(Link(), kHandshakeMillis, reason) != 0) {
      // A peer that sent nothing is a port probe, not a failed manager; the
      // failures go through the rate limit, as a flood could repeat them.
      if (tls_peer_silent(&session_link))
        LogPrint(log_file, LV_INFO, "%s closed before a TLS handshake\n", manager);
      else
        LogLimited(kRecHandshake, LV_ERROR, "TLS handshake with %s failed: %s\n", manager, reason);
      transport_end(Link());
      return 0;
    }
    // With mutual TLS, which manager key came, and what admitted it.
    char peer[kPeerTextSize], shown[kPeerTextSize * 4];
    tls_peer_text(&session_link, peer);
    LogPrint(log_file, LV_TRACE, "TLS %s with %s%s%s\n", transport_protocol(&session_link), manager,
             peer[0] != '\0' ? ", manager " : "", escape_text(shown, peer));
  }
  char key[kSessionKeySize] = {};
  if (get_manager_key(manager, manager_password, sizeof manager_password) == 1) {
    LogPrint(log_file, LV_INFO, "manager(%s) is active\n", manager);
    manager_active = 1;
  } else {
    LogPrint(log_file, LV_INFO, "not regist manager(%s)\n", manager);
    manager_active = 0;
  }
  memset(manager_password, 0, sizeof manager_password);
  make_session_key(key);

  static char line[kCommandSize + 1];
  int n = snprintf(line, sizeof line, "%s%s\n", kGreetingHead, key);
  if (transport_write(Link(), std::string_view(line, static_cast<size_t>(n))) < 0) {
    // Not fatal here: the receive loop finds the connection gone.
  }
  // The limit's end ends the process by the signal's default action: the
  // kernel closes the connection, and no handler has work to do.
  signal(SIGALRM, SIG_DFL);
  alarm(kSessionSeconds);

  for (int budget = kReceiveBudget; budget > 0; --budget) {
    ssize_t got = transport_read(Link(), std::span<char>(line, kCommandSize));
    if (got < 0) {
      perror("recv");
      break;
    }
    // A closed connection would give 0 bytes for every receive left.
    if (got == 0) break;
    // The received bytes and a terminator: all a command text needs, with
    // no need to clear the whole area (each page cleared is a page copied
    // in a freshly forked process).
    line[got] = '\0';
    if (session_link.tls == nullptr && budget == kReceiveBudget && IsTlsHello(line, got))
      LogPrint(log_file, LV_ERROR, "manager(%s) began a TLS handshake on a plain port\n", manager);
    if (chop_newline(line) == 0) continue;
    if (DoCommand(manager, line, key) == -1) break;
  }
  alarm(0);
  transport_end(Link());
  LogPrint(log_file, LV_DEBUG, "[DEBUG] Agent:end\n");
  return 0;
}
