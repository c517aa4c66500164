// The host list of fleet mode: "HOST[:PORT]" or "[IPV6]:PORT" a line, "#"
// comments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "agentctl/args.h"

/// Longest line of a host list, with its line end and terminator.
inline constexpr std::size_t kHostLineSize = 1024;
/// Most hosts one list may name.
inline constexpr std::size_t kMaxHosts = 1000000;

/// One agent to talk to.
struct HostEntry {
  char host[kHostSize];
  int port;
};

/// Reads one line (line end already removed or not). Returns 1 with `out`
/// filled, 0 for a blank or comment line, -1 for a line that is not a
/// target as parse_target reads it. Blanks around the entry and a "#" comment after it are
/// allowed; a host without a port gets `default_port`.
int parse_host_line(std::string_view line, int default_port, HostEntry* out);

/// A whole host list, read before the first session so that a bad line
/// stops the run before any agent is touched. Names are packed one after the
/// other: a host costs its name, a terminator and six bytes.
struct HostList {
  std::vector<char> names;
  std::vector<uint32_t> name_at;
  std::vector<uint16_t> ports;

  std::size_t size() const { return ports.size(); }
  const char* name(std::size_t i) const { return names.data() + name_at[i]; }
  int port(std::size_t i) const { return ports[i]; }
  void add(const HostEntry& e);
};

/// Reads every line of `in` into `hosts`. Returns the number of hosts, or
/// -1 with the line number and reason in `err`.
int read_hosts(FILE* in, int default_port, HostList* hosts, std::span<char> err);
