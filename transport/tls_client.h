// A manager's TLS: its context, and the check of an agent's key by a pin,
// a CA, or trust on first contact.
#pragma once

#include <openssl/types.h>

#include <span>

#include "transport/keys.h"
#include "transport/tls_handshake.h"
#include "transport/transport.h"

/// A manager's context: the agent's certificate is checked against
/// `ca_file`, or the system's store when it is null and `system_store`
/// (without either, no CA vouches for any agent: every agent the context
/// serves must be pinned, and no store is read); `cert_file` and
/// `key_file` (both or neither) are presented for mutual TLS. Returns the
/// context, or null with the file and reason in `err`.
SSL_CTX* tls_client_context(const char* ca_file, const char* cert_file, const char* key_file,
                            std::span<char> err, bool system_store = true);

/// Frees a context (null is allowed).
void tls_context_free(SSL_CTX* ctx);

/// Begins a manager's handshake on `fd` with the agent's certificate
/// required to name `host` (a host name, or an IPv4 or IPv6 address
/// matched against the certificate's IP addresses). Returns 0, or -1 with
/// `err`.
int tls_client_start(Transport* t, int fd, SSL_CTX* ctx, const char* host, std::span<char> err);

/// How a manager's handshake judged the agent's key.
enum class AgentKey {
  kUnchecked,  ///< the handshake has not come so far
  kCa,         ///< a CA vouched for the certificate and its name
  kPinned,     ///< the key is the pinned one (names, dates, issuer unchecked)
  kNew,        ///< no pin, no CA: accepted on trust_new, to be recorded
  kChanged,    ///< the key is not the pinned one: refused
  kUnknown,    ///< no pin, no CA, no trust_new: refused
};

/// The manager's check of an agent's key, owned by the caller.
struct AgentKeyCheck {
  /// Set before the handshake: the agent's pinned key (null: a CA must
  /// vouch for it, or trust_new), and whether to accept an agent that
  /// nothing vouches for.
  const KeyPin* pin = nullptr;
  bool trust_new = false;
  /// Set by the handshake: the verdict, and the key the agent presented
  /// (valid once the verdict is past kUnchecked).
  AgentKey verdict = AgentKey::kUnchecked;
  KeyPin seen{};
};

/// Makes the begun handshake `t` judge the agent's key by `check`, which
/// must outlive the handshake: with a pin, the key alone decides, as an
/// SSH client decides by its known hosts. Without a call, a CA decides.
void tls_client_check(Transport* t, AgentKeyCheck* check);

/// True when a manager's failed handshake read a plain agent's greeting
/// ("READY 12345678") where a TLS record was due: a plain agent speaks first,
/// while a TLS one waits for the manager's hello, so its first bytes tell
/// at once, no time-out needed.
bool tls_peer_plain(const Transport* t);
