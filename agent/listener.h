// The listening socket, the signal handlers and the accept-and-fork loop.
#pragma once

/// Size of the manager address text: a dotted IPv4 address and terminator.
inline constexpr int kManagerNameSize = 16;

#include <cstdint>

/// Creates Soc and binds it to `port` (its low 16 bits) on `address` (host
/// byte order), 0 meaning every local IPv4 address. Returns 0, or ends the
/// process with status 1 to 5.
int InitSocket(int port, uint32_t address = 0);

/// Installs CloseSocket for SIGINT, SIGTERM and SIGALRM and WaitChild for
/// SIGCHLD, all restarting interrupted calls. Returns 0.
int InitSignal();

/// Handler: closes Soc and Acc and ends the process with status 0.
void CloseSocket(int sig);

/// Handler: reaps every finished child, saving the last status in
/// child_status, and sets child_exited.
void WaitChild(int sig);

/// Listens and forks one session process per connection; a peer outside a
/// non-empty allow-list is closed at once, with no session process.
/// Returns only when listen fails; a session process never returns.
int MainLoop();
