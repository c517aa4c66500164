// The listening socket, the signal handlers and the accept-and-fork loop.
#pragma once

#include <cstdint>

/// Session limits: concurrent session processes, and those of one peer
/// address. -c takes 1 to kMaxSessionsLimit.
inline constexpr int kDefaultMaxSessions = 256;
inline constexpr int kDefaultMaxPerPeer = 32;
inline constexpr int kMaxSessionsLimit = 4096;

/// Creates Soc and binds it to `port` (its low 16 bits) on `address` (host
/// byte order), 0 meaning every local IPv4 address. Returns 0, or ends the
/// process with status 1 to 5.
int InitSocket(int port, uint32_t address = 0);

/// Blocks SIGINT, SIGTERM, SIGALRM and SIGCHLD (MainLoop's wait lets them
/// through) and installs CloseSocket for the first three and WaitChild for
/// SIGCHLD. Returns 0.
int InitSignal();

/// Handler: asks MainLoop to close Soc and Acc and end the process with
/// status 0.
void CloseSocket(int sig);

/// Handler: sets child_exited; MainLoop reaps.
void WaitChild(int sig);

/// Sets the limits MainLoop checks for each connection before it forks.
void SetSessionLimits(int total, int per_peer);

/// Listens and forks one session process per connection, refusing (closing
/// at once) a connection from a peer outside a non-empty allow-list or over
/// a session limit. Reaps finished sessions and
/// acts on the handlers' flags between waits; an idle listener does not
/// wake up. Returns only when listen fails; a session process never
/// returns.
int MainLoop();
