/*
 * Builds an allow-list text and the peers inside or just outside each entry; both functions number
 * entry i the same way, so inventory_peer needs the v6_every given to allow_inventory.
 */
#include "testing/inventory.h"

#include <cstdio>

namespace testing_support {

namespace {

// With v6_every 4 the IPv6 entries are 3, 7, 11 and so on; below 4 every entry is IPv4.
bool IsV6(int i, int v6_every) { return v6_every > 3 && i % v6_every == 3; }

}  // namespace

std::string allow_inventory(int n, int v6_every) {
  std::string text;
  char item[64];
  for (int i = 0; i < n; ++i) {
    if (IsV6(i, v6_every))
      snprintf(item, sizeof item, "%s2001:db8:%x:%x::/64", i ? "," : "", i >> 16, i & 0xFFFF);
    else
      snprintf(item, sizeof item, "%s10.%d.%d.%d", i ? "," : "", (i >> 15) & 0xFF, (i >> 7) & 0xFF,
               (i & 0x7F) * 2);
    text += item;
  }
  return text;
}

void inventory_peer(int i, int v6_every, bool inside, std::span<char> out) {
  // The /64 numbered for entry i+1 is free: that entry is IPv4.
  int j = inside ? i : i + 1;
  if (IsV6(i, v6_every))
    snprintf(out.data(), out.size(),
             inside ? "2001:db8:%x:%x:ffff::1" : "2001:db8:%x:%x::", j >> 16, j & 0xFFFF);
  else
    snprintf(out.data(), out.size(), "10.%d.%d.%d", (i >> 15) & 0xFF, (i >> 7) & 0xFF,
             (i & 0x7F) * 2 + (inside ? 0 : 1));
}

}  // namespace testing_support
