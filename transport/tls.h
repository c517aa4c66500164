// TLS under the transport: the agent's context, loaded once at start; a
// manager's context; and handshakes that move on one step at a time, so
// that many can share one poll loop.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/keys.h"
#include "transport/tls_sign.h"
#include "transport/transport.h"

/// Milliseconds a peer may take to finish its handshake with the agent.
inline constexpr int kHandshakeMillis = 10 * 1000;

/// True in a program linked with OpenSSL. The plain agent is built
/// without it (tls_none.cc): it runs its TLS twin when -T asks for TLS.
bool tls_built_in();

/// Files of the agent's TLS directory: its certificate chain (its own
/// certificate first), its private key, and, when present, the CA
/// certificates that sign the managers' certificates and the fingerprints
/// of the managers' keys (mutual TLS: either admits a manager).
inline constexpr char kAgentCertFile[] = "agent.crt";
inline constexpr char kAgentKeyFile[] = "agent.key";
inline constexpr char kManagersCaFile[] = "managers.crt";
inline constexpr char kManagersPinsFile[] = "managers.pins";

/// The agent's own key as agent -K makes it.
inline constexpr HostKeyFiles kAgentKeyFiles = {kAgentKeyFile, kAgentCertFile, true};

/// Room for a failure text (a path and the library's reason).
inline constexpr std::size_t kTlsMessageSize = 512;

/// Loads the agent's TLS files from `dir` into this process's server
/// context, which every later tls_server_start uses (and forked session
/// processes inherit). Returns 0; 1 when loaded but `message` holds a
/// warning (the certificate has expired or is not valid yet); -1 with
/// `message` naming the file that failed and why.
int tls_server_load(const char* dir, std::span<char> message);

/// Makes the signature of a server's handshake from its `parts` into
/// `out`; returns its length, or -1.
using TlsSigner = int (*)(const TlsSignParts& parts, unsigned char* out, std::size_t out_size);

/// The privileged side: loads the private key that tls_server_load found
/// into this process, and checks it against the certificate and that it is
/// of a kind the agent serves (EC, RSA, Ed25519, Ed448). The context never
/// holds it. Returns 0, or -1 with the file and why in `message`.
int tls_key_load(std::span<char> message);

/// True once tls_key_load has succeeded.
bool tls_key_loaded();

/// Signs a server's handshake with the loaded key: builds the signed bytes
/// from `parts` (transport/tls_sign.h) and signs them by their scheme.
/// Returns the signature's length in `out`, or -1 with the reason in
/// `*why` (no key, parts that do not fit the rules or the key, or a
/// failure of the library); nothing is signed then.
int tls_key_sign(const TlsSignParts& parts, std::span<unsigned char> out, const char** why);

/// The session side: gives the context a stand-in of the certificate's key
/// that has each handshake's signature made by `sign`; no key is loaded
/// here. Returns 0, or -1 with `message` (for a key of a kind the agent
/// does not serve, it names the key's file).
int tls_server_use_signer(TlsSigner sign, std::span<char> message);

/// A TlsSigner that signs here, with tls_key_sign: for a process that holds
/// the key itself.
int tls_sign_here(const TlsSignParts& parts, unsigned char* out, std::size_t out_size);

/// One handshake of the process with itself, so that every session forked
/// afterwards finds OpenSSL's algorithms already looked up.
void tls_server_warm_up();

/// True once tls_server_load has succeeded: connections speak TLS.
bool tls_server_enabled();

/// True when the loaded server context requires a manager's certificate.
bool tls_server_mutual();

/// What admits a manager, for the start's record: "" without mutual TLS,
/// else "a key listed in managers.pins", "a certificate signed by a CA of
/// managers.crt", or both joined by "or".
const char* tls_server_admission();

/// The fingerprint of the loaded agent certificate's key ("" before a
/// load).
void tls_server_fingerprint(std::span<char, kFingerprintSize> out);

/// True when the handshake that the last tls_server_load ran with itself,
/// so that session processes inherit the library's algorithms found,
/// completed.
bool tls_server_warmed();

/// Room for what tls_peer_text writes.
inline constexpr std::size_t kPeerTextSize = 384;

/// What the agent's side of a completed handshake established about the
/// manager: "" without mutual TLS; else its key's fingerprint and how it
/// was admitted, "key SHA256:... listed in managers.pins" or "key
/// SHA256:..., certificate CN=... signed by a CA of managers.crt" (the
/// subject as RFC 2253 text, control and non-ASCII bytes escaped).
void tls_peer_text(const Transport* t, std::span<char> out);

/// Begins the agent's side of a handshake on `fd`. Returns 0, or -1 with
/// the reason in `err`.
int tls_server_start(Transport* t, int fd, std::span<char> err);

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

/// Moves a begun handshake on. Returns 1 when it is complete; 0 when it
/// waits for the socket, with `*events` set to POLLIN or POLLOUT; -1 when
/// it failed, with the library's reason in `err`.
int tls_handshake_step(Transport* t, short* events, std::span<char> err);

/// True when nothing at all has come from the peer over this TLS
/// connection: a peer that connected and closed, as a port probe does.
bool tls_peer_silent(const Transport* t);

/// True when a manager's failed handshake read a plain agent's greeting
/// ("READY 12345678") where a TLS record was due: a plain agent speaks first,
/// while a TLS one waits for the manager's hello, so its first bytes tell
/// at once, no time-out needed.
bool tls_peer_plain(const Transport* t);

/// Runs a begun handshake to its end on a socket of either mode, giving up
/// after `timeout_ms`, or as soon as `watch_fd` (when not -1) is readable or
/// has ended; the socket's mode is left as it was. Returns 0, or -1 with
/// the reason in `err`.
int tls_handshake(Transport* t, int timeout_ms, std::span<char> err, int watch_fd = -1);

/// True when TLS holds application data already read from the socket.
bool tls_pending(const SSL* tls);

/// The TLS halves of transport_read, transport_write, transport_protocol
/// and transport_end, for a connection whose `tls` is set.
ssize_t tls_read(SSL* tls, std::span<char> out);
ssize_t tls_write(SSL* tls, std::string_view data);
const char* tls_version(const SSL* tls);
void tls_end(SSL* tls);
