// The known-agents file: the key each agent was first seen with, one
// "HOST:PORT SHA256:..." a line, as OpenSSH keeps known hosts. agentctl
// only ever adds lines to it; a key that changed is the user's to mend.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transport/keys.h"

/// One agent's pinned key, and the file and line it came from: what a
/// run adds to the file.
struct KnownAgent {
  std::string host;
  int port = 0;
  KeyPin pin{};
  int line = 0;
};

/// A key of the file and the line that pins it.
struct KnownKey {
  KeyPin pin{};
  int line = 0;
};

/// The agents of one file, read once: each key once, and every name that
/// leads to it, so that one line may one day carry several names of one
/// agent without a second copy of its key.
struct KnownAgents {
  std::vector<KnownKey> keys;
  /// "host:port" (names in lower case) to an index into `keys`.
  std::unordered_map<std::string, uint32_t> names;
};

/// Most bytes of a known-agents file: some hundred thousand agents.
inline constexpr std::size_t kKnownFileMax = 64u << 20;

/// Reads a file's text: blank lines and "#" comments are skipped; a host
/// without a port is an agent on port 505. Returns the number of names,
/// or -1 with "line N: ..." in `err` for a line that is not "HOST[:PORT]
/// SHA256:...". A host listed twice keeps its first line.
int known_parse(std::string_view text, KnownAgents* out, std::span<char> err);

/// Reads `path` into `out`; a missing file is an empty list. Returns the
/// number of names, or -1 with the file and reason in `err`.
int known_read(const char* path, KnownAgents* out, std::span<char> err);

/// The key of the agent at `host` and `port` (a name matches in any letter
/// case), or null.
const KnownKey* known_find(const KnownAgents& known, std::string_view host, int port);

/// The line agentctl writes for an agent: "HOST:PORT SHA256:...\n", an
/// IPv6 address in brackets.
std::string known_line(std::string_view host, int port, const KeyPin& pin);

/// Adds the agents of `add` that `path` does not list yet, as one atomic
/// rewrite under a lock (`path`.lock), so that runs at once all keep
/// theirs; the file's own lines stay as they are, and its folder is made
/// (0700) when missing. An agent listed meanwhile keeps its line, whatever
/// its key. Returns the number of lines added, or -1 with `err`.
int known_record(const char* path, std::span<const KnownAgent> add, std::span<char> err);
