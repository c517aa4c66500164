// The agent's side of one connection's handshake, in a session process,
// with the context that tls_server_load set up before the fork.
#pragma once

#include <cstddef>
#include <span>

#include "transport/tls_handshake.h"
#include "transport/transport.h"

/// Milliseconds a peer may take to finish its handshake with the agent.
inline constexpr int kHandshakeMillis = 10 * 1000;

/// Begins the agent's side of a handshake on `fd`. Returns 0, or -1 with
/// the reason in `err`.
int tls_server_start(Transport* t, int fd, std::span<char> err);

/// Room for what tls_peer_text writes.
inline constexpr std::size_t kPeerTextSize = 384;

/// What the agent's side of a completed handshake established about the
/// manager: "" without mutual TLS; else its key's fingerprint and how it
/// was admitted, "key SHA256:... listed in managers.pins" or "key
/// SHA256:..., certificate CN=... signed by a CA of managers.crt" (the
/// subject as RFC 2253 text, control and non-ASCII bytes escaped).
void tls_peer_text(const Transport* t, std::span<char> out);
