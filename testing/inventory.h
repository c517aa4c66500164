// A large allow-list for tests and benchmarks, and peers inside and just
// outside each of its entries.
#pragma once

#include <span>
#include <string>

namespace testing_support {

/// The -a text of `n` entries, none touching another so that nothing
/// merges: IPv4 hosts 10.x.y.z on even last bytes and, every `v6_every`-th
/// entry from the fourth (`v6_every` of 4 or more), an IPv6 /64 2001:db8:x:y::/64.
std::string allow_inventory(int n, int v6_every);

/// A peer's address for entry `i` of that inventory into `out`: inside the
/// entry when `inside`, else the address just past it, which no entry
/// holds.
void inventory_peer(int i, int v6_every, bool inside, std::span<char> out);

}  // namespace testing_support
