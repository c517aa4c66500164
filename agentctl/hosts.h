// The host list of fleet mode: "HOST[:PORT]" a line, "#" comments.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "agentctl/args.h"

/// Longest line of a host list, with its line end and terminator.
inline constexpr std::size_t kHostLineSize = 1024;
/// Most hosts one list may name.
inline constexpr std::size_t kMaxHosts = 100000;

/// One agent to talk to.
struct HostEntry {
  char host[kHostSize];
  int port;
};

/// Reads one line (line end already removed or not). Returns 1 with `out`
/// filled, 0 for a blank or comment line, -1 for a line that is not
/// "HOST[:PORT]". Blanks around the entry and a "#" comment after it are
/// allowed; a host without a port gets `default_port`.
int parse_host_line(std::string_view line, int default_port, HostEntry* out);

/// Reads every line of `in` into `hosts`. Returns the number of hosts, or
/// -1 with the line number and reason in `err`.
int read_hosts(FILE* in, int default_port, std::vector<HostEntry>* hosts, std::span<char> err);
