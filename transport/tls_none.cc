// TLS in a program built without OpenSSL: the plain agent, whose session
// processes then map no library at all. Nothing here ever holds a TLS
// connection, so the connection calls are never reached; the set-up calls
// fail with a reason that names the program to run instead.
#include <cerrno>
#include <cstdio>

#include "transport/tls_internal.h"
#include "transport/tls_server.h"
#include "transport/tls_session.h"

namespace {

int NotBuiltIn(std::span<char> err) {
  snprintf(err.data(), err.size(),
           "this program was built without TLS (its twin agent-tls has it)");
  return -1;
}

}  // namespace

bool tls_built_in() { return false; }

int tls_server_load(const char*, std::span<char> message) { return NotBuiltIn(message); }

bool tls_server_enabled() { return false; }

bool tls_server_mutual() { return false; }

const char* tls_server_admission() { return ""; }

void tls_server_fingerprint(std::span<char, kFingerprintSize> out) { out[0] = '\0'; }

bool tls_server_warmed() { return false; }

void tls_peer_text(const Transport*, std::span<char> out) { out[0] = '\0'; }

// agent -K runs the twin as -T does; this is never reached there.
int make_host_key(const char*, const HostKeyFiles&, std::span<char, kFingerprintSize> fingerprint,
                  std::span<char> err) {
  fingerprint[0] = '\0';
  return NotBuiltIn(err);
}

int tls_server_start(Transport*, int, std::span<char> err) { return NotBuiltIn(err); }

int tls_handshake_step(Transport*, short*, std::span<char> err) { return NotBuiltIn(err); }

bool tls_peer_silent(const Transport*) { return false; }

int tls_handshake(Transport*, int, std::span<char> err, int) { return NotBuiltIn(err); }

int tls_key_load(std::span<char> message) { return NotBuiltIn(message); }

bool tls_key_loaded() { return false; }

int tls_key_sign(const TlsSignParts&, std::span<unsigned char>, const char** why) {
  *why = "this program was built without TLS";
  return -1;
}

int tls_server_use_signer(TlsSigner, std::span<char> message) { return NotBuiltIn(message); }

int tls_sign_here(const TlsSignParts&, unsigned char*, std::size_t) { return -1; }

void tls_server_warm_up() {}

bool tls_pending(const SSL*) { return false; }

ssize_t tls_read(SSL*, std::span<char>) {
  errno = EPROTO;
  return -1;
}

ssize_t tls_write(SSL*, std::string_view) {
  errno = EPROTO;
  return -1;
}

const char* tls_version(const SSL*) { return "plain text"; }

void tls_end(SSL*) {}

const char* transport_last_error() { return ""; }
