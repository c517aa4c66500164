// Turning the addresses of the command line into socket addresses.
#pragma once

#include <netinet/in.h>

#include <span>

#include "agentctl/args.h"

/// The local address of --source (port 0), or null without one. Returns 0,
/// or -1 with the reason in `err` for an address that is not IPv4 text.
int source_address(const Options& opt, sockaddr_in* out, const sockaddr_in** use,
                   std::span<char> err);

/// The port for a host that names none: -p, or the agent's default.
inline int default_port(const Options& opt) { return opt.port > 0 ? opt.port : kDefaultPort; }
