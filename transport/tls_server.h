// The agent's TLS server: its files, its context loaded once at start, and
// the route of its key, which stays with the privileged side while the
// sessions' context signs through a stand-in.
#pragma once

#include <cstddef>
#include <span>

#include "transport/keys.h"
#include "transport/tls_handshake.h"
#include "transport/tls_sign.h"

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
