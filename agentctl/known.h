// The known-agents file: the key each agent was first seen with, under
// every name that leads to it, as OpenSSH keeps known hosts. A line is
//
//   NAME[,NAME]... SHA256:...
//
// and a NAME is HOST or HOST:PORT (a host name or an IPv4 address),
// IPV6, [IPV6] or [IPV6]:PORT; without a port it names port 505. Names
// are separated by commas alone, the key by blanks; "#" begins a comment
// line. A host name matches in any letter case, an address whatever form
// it is written in ("0:0::1" is "::1", "::ffff:10.0.0.1" is "10.0.0.1").
// One name on two lines with two keys makes the file unreadable until one
// of them goes (agentctl --forget); the same key twice is harmless.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transport/keys.h"

/// The port of a name that gives none.
inline constexpr int kKnownDefaultPort = 505;

/// An agent to record: the name it was reached by and, when that name was
/// not an address, the address it was reached at (both with one port).
struct KnownAgent {
  std::string host;
  std::string address;  ///< "" when `host` is the address
  int port = 0;
  KeyPin pin{};
};

/// A key of the file and the line that pins it.
struct KnownKey {
  KeyPin pin{};
  int line = 0;
};

/// The agents of one file, read once: each line's key once, and every
/// name that leads to it.
struct KnownAgents {
  std::vector<KnownKey> keys;
  /// The names as known_name_key writes them, to an index into `keys`.
  std::unordered_map<std::string, uint32_t> names;
};

/// Most bytes of a known-agents file: some hundred thousand agents.
inline constexpr std::size_t kKnownFileMax = 64u << 20;

/// The form a name is looked up by: "host:port", a host name in lower
/// case, an address as the agent writes it (IPv6 without brackets).
std::string known_name_key(std::string_view host, int port);

/// Reads a file's text (`source` names the file in messages). Returns the
/// number of names, or -1 with "SOURCE:N: ..." in `err` for a line that is
/// not NAME[,NAME]... SHA256:..., or "SOURCE:N and SOURCE:M give NAME
/// different keys ..." for a name listed twice with two keys.
int known_parse(std::string_view text, const char* source, KnownAgents* out, std::span<char> err);

/// Reads `path` into `out`; a missing file is an empty list. Returns the
/// number of names, or -1 with the file and reason in `err`.
int known_read(const char* path, KnownAgents* out, std::span<char> err);

/// The key of the agent at `host` and `port`, or null.
const KnownKey* known_find(const KnownAgents& known, std::string_view host, int port);

/// Writes one name as agentctl records it: "host", "host:port", "[::1]:port"
/// or "::1" (the port left out when it is 505).
std::string known_name(std::string_view host, int port);

/// The line agentctl writes for an agent: its name, its address when that
/// is another, and its key: "agent1.example.com,10.0.0.5 SHA256:...\n".
std::string known_line(const KnownAgent& a);

/// Adds the agents of `add` as one atomic rewrite under a lock
/// (`path`.lock), so that runs at once all keep theirs; the file's own
/// lines stay as they are, and its folder is made (0700) when missing.
/// An agent gets a line of its names that the file does not list yet;
/// when the file lists one of them with another key (written meanwhile
/// by another run), that line stands and the agent gets none. Returns the
/// number of lines added, or -1 with `err`.
int known_record(const char* path, std::span<const KnownAgent> add, std::span<char> err);

/// Removes every line that names the agent at `host` and `port`, whole
/// with all its names, as one atomic rewrite under the lock of
/// known_record. Other lines, comments and lines it cannot read stay as
/// they are, so that a file refused for two keys of one name can be
/// mended. Returns the number of lines removed, or -1 with `err`.
int known_forget(const char* path, std::string_view host, int port, std::span<char> err);
