// TLS handshakes that move on one step at a time, so that many can share
// one poll loop: what the agent's sessions and agentctl both run.
#pragma once

#include <cstddef>
#include <span>

#include "transport/transport.h"

/// Room for a failure text (a path and the library's reason).
inline constexpr std::size_t kTlsMessageSize = 512;

/// True in a program linked with OpenSSL. The plain agent is built
/// without it (tls_none.cc): it runs its TLS twin when -T asks for TLS.
bool tls_built_in();

/// Moves a begun handshake on. Returns 1 when it is complete; 0 when it
/// waits for the socket, with `*events` set to POLLIN or POLLOUT; -1 when
/// it failed, with the library's reason in `err`.
int tls_handshake_step(Transport* t, short* events, std::span<char> err);

/// Runs a begun handshake to its end on a socket of either mode, giving up
/// after `timeout_ms`, or as soon as `watch_fd` (when not -1) is readable or
/// has ended; the socket's mode is left as it was. Returns 0, or -1 with
/// the reason in `err`.
int tls_handshake(Transport* t, int timeout_ms, std::span<char> err, int watch_fd = -1);

/// True when nothing at all has come from the peer over this TLS
/// connection: a peer that connected and closed, as a port probe does.
bool tls_peer_silent(const Transport* t);
