// Who may connect: the allow-list of manager addresses and networks (-a),
// checked right after accept, before a session process exists.
#pragma once

#include <cstdint>

/// Most networks the allow-list holds, all -a options together.
inline constexpr int kAllowMax = 64;

/// One allowed network, both in host byte order; a single address has the
/// full mask.
struct AllowEntry {
  uint32_t net;
  uint32_t mask;
};

struct AllowList {
  int count = 0;
  AllowEntry entries[kAllowMax];
};

/// Reads a dotted IPv4 address (four decimal parts, nothing else) into
/// `addr` in host byte order. Returns 0, or -1 when `text` is no address.
[[nodiscard]] int ParseAddress(const char* text, uint32_t* addr);

/// Adds the comma-separated addresses and networks ("a.b.c.d" or
/// "a.b.c.d/len", len 0 to 32) of `text` to `list`. Host bits of a network
/// are ignored. Returns 0, or -1 (the list unchanged) when an item is
/// empty or invalid, or the list would hold more than kAllowMax networks.
[[nodiscard]] int AddAllowed(AllowList* list, const char* text);

/// True when `addr` (host byte order) lies in a network of `list`.
bool IsAllowed(const AllowList* list, uint32_t addr);

/// The agent's allow-list, filled by -a and read by MainLoop. Empty means
/// every peer is allowed.
extern AllowList allowed_managers;
