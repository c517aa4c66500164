// Who may connect: the allow-list of manager addresses and networks (-a),
// checked right after accept, before a session process exists.
#pragma once

#include <cstdint>
#include <vector>

#include "common/address.h"

/// Most entries (addresses and networks) the allow-list takes, all -a
/// options together. Lists come from inventories; a lookup costs the
/// logarithm of the list, so the bound is only there to bound memory.
inline constexpr int kAllowMax = 1000000;

/// A run of allowed IPv4 addresses, first to last, in host byte order.
struct AllowRange4 {
  uint32_t first;
  uint32_t last;
};

/// A run of allowed IPv6 addresses, first to last, as 128-bit numbers.
struct AllowRange6 {
  unsigned __int128 first;
  unsigned __int128 last;
};

/// The allow-list: each family's networks as runs of addresses, sorted
/// and merged where they overlap or touch, so that a lookup is a binary
/// search whatever the list's length.
struct AllowList {
  int count = 0;  ///< entries given, before merging
  std::vector<AllowRange4> v4;
  std::vector<AllowRange6> v6;
};

/// Adds the comma-separated entries of `text` to `list`: IPv4 and IPv6
/// addresses and networks, mixed ("10.0.0.7", "10.1.0.0/16", "::1",
/// "2001:db8::/32"); a prefix length is 0 to 32 or 0 to 128. Host bits of
/// a network are ignored. An IPv4-mapped IPv6 entry ("::ffff:10.0.0.1") is
/// refused: an IPv4 peer is looked up as IPv4, so it would never match.
/// Returns 0, or -1 with the list unchanged when an item is empty or
/// invalid (`bad_item` then gets its number, from 1) or the list would
/// hold more than kAllowMax entries (`bad_item` 0).
[[nodiscard]] int AddAllowed(AllowList* list, const char* text, int* bad_item = nullptr);

/// True when `addr` lies in a network of `list` of its own family.
bool IsAllowed(const AllowList* list, const IpAddress& addr);

/// -a: adds `text` to allowed_managers. When it cannot, says why on
/// standard error (the value cut and escaped, with the item at fault) and
/// returns -1; otherwise 0.
int AllowOption(const char* text);

/// -i: reads the listen address, IPv4 or IPv6 (no zone, no mapped IPv4
/// form). Returns 0, or -1 with `out` untouched.
[[nodiscard]] int ParseListenAddress(const char* text, IpAddress* out);

/// The agent's allow-list, filled by -a and read by MainLoop. Empty means
/// every peer is allowed.
extern AllowList allowed_managers;
