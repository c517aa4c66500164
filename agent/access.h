// Who may connect: the allow-list of manager addresses and networks (-a),
// checked right after accept, before a session process exists.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string_view>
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
  int count = 0;           ///< entries given, before merging
  bool restricts = false;  ///< an -a or -A was given: only its entries get in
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

/// Adds the entries of an allow-list file's text to `list`: one entry a
/// line, as an -a item (a comma-separated list on a line is taken too);
/// blanks around it and everything from a "#" are ignored, so are empty
/// lines. Returns 0 (with `list->restricts` set even when the text lists
/// nothing), or -1 with the list unchanged and `bad_line` the number of
/// the line at fault (0: more than kAllowMax entries).
[[nodiscard]] int AddAllowedText(AllowList* list, std::string_view text, int* bad_line);

/// -A: reads the allow-list file `path` into `list`. The file must be
/// root's (or `self`'s) and written by nobody else, as must its folder.
/// Returns 0; or the exit status to refuse a start with, with `why` saying
/// what is wrong, the path in it: kExitModes for an owner or modes,
/// 64 for a file that cannot be read or holds an invalid line.
int LoadAllowFile(AllowList* list, const char* path, uid_t self, std::span<char> why);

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
