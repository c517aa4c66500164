// The listening socket, set up before the agent gives up its start-up
// identity (a low port needs root).
#pragma once

#include "common/address.h"

/// Connections waiting to be accepted.
inline constexpr int kBacklog = 128;

/// Checks that the host's name resolves, creates Soc and binds it to `port`
/// (its low 16 bits) on `address`. No address (family 0) means every local
/// IPv4 address; "::" every IPv6 and IPv4 address on one dual-stack socket.
/// On failure writes the reason to standard error and ends the process
/// with status 1 (host name), 3 (socket), 4 (socket option) or 5 (bind).
/// A name that does not resolve is only said on standard error
/// (HostNameProblem then tells why). Returns 0.
int InitSocket(int port, const IpAddress& address);

/// "hostname=NAME,error=TEXT" when InitSocket found that the host's own
/// name does not resolve; null otherwise.
const char* HostNameProblem();

/// Makes Soc take connections, once everything else is ready: a
/// connection then finds the agent serving. On failure writes the reason
/// to standard error and ends the process with status 5. Returns 0.
int ListenSocket();
