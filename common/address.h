// Addresses of both families: reading an address text, the name a manager
// is known by, and the socket addresses to bind and connect to. The agent,
// the registry's front ends and agentctl all read and write addresses
// through here, so that one text means one address everywhere.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

/// Room for a manager name with its terminator: the longest text inet_ntop
/// writes for an IPv6 address (46); a dotted IPv4 name is shorter.
inline constexpr std::size_t kManagerNameSize = INET6_ADDRSTRLEN;

/// One IPv4 or IPv6 address, its bytes in network order. An IPv4 address is
/// held as itself (AF_INET, four bytes), never as an IPv4-mapped IPv6 one.
struct IpAddress {
  int family = 0;  ///< AF_INET or AF_INET6; 0 for none
  uint8_t bytes[16] = {};
};

/// A socket address of either family, as bind and connect take it.
union SockAddr {
  sockaddr sa;
  sockaddr_in in;
  sockaddr_in6 in6;
};

/// Reads an address text: an IPv4 address of exactly four decimal parts,
/// or an IPv6 address as RFC 4291 writes it (with or without a dotted IPv4
/// tail). No blanks, brackets, prefix length or zone ("fe80::1%eth0"): a
/// zone names a link of this host only, and no name or list may depend on
/// it. Returns 0, or -1 with `out` untouched.
[[nodiscard]] int address_parse(std::string_view text, IpAddress* out);

/// True for an IPv6 address of the IPv4-mapped block ::ffff:0:0/96, which
/// a dual-stack socket shows for an IPv4 peer.
bool address_is_mapped(const IpAddress& a);

/// Makes an IPv4-mapped IPv6 address the IPv4 address it carries; leaves
/// any other address as it is.
void address_unmap(IpAddress* a);

/// True when both are the same address of the same family.
bool address_equal(const IpAddress& a, const IpAddress& b);

/// Reads the address of a socket address of either family (as accept or
/// getpeername fill it). An IPv4-mapped IPv6 address becomes the IPv4
/// address it carries, so that a peer is the same address whichever socket
/// it reached. Returns 0, or -1 for another family or a short length.
[[nodiscard]] int address_from_sockaddr(const sockaddr* sa, socklen_t len, IpAddress* out);

/// Writes the name of `a` into `out`: dotted decimal for IPv4, and for
/// IPv6 the text inet_ntop writes (RFC 5952: lower case, the longest run of
/// zero groups as "::"). Returns its length, or -1 (`out` then empty when
/// it has room at all) for no address or too small an `out`.
int address_name(const IpAddress& a, std::span<char> out);

/// The manager name of a peer, from its socket address: address_from_sockaddr
/// and address_name. Returns the length, or -1 with `out` empty.
int peer_name(const sockaddr* sa, socklen_t len, std::span<char> out);

/// Writes the name a session of the address `text` would have, for a name
/// an administrator typed: "0:0::1" and "::1" both become "::1", and
/// "::ffff:10.0.0.1" becomes "10.0.0.1". Returns the length, or -1 with
/// `out` empty when `text` is not an address (address_parse).
int normalise_name(std::string_view text, std::span<char> out);

/// Fills `out` with `a` and `port` (its low 16 bits). Returns the length
/// that bind and connect take, or 0 (nothing written) for no address.
socklen_t address_sockaddr(const IpAddress& a, int port, SockAddr* out);

/// The length of `s` for bind and connect, by its family; 0 for none.
socklen_t sockaddr_size(const SockAddr& s);

/// Writes "host:port", with the host in brackets when it holds a colon (an
/// IPv6 address), as URLs write it: "[::1]:505". Returns the length, or -1
/// when `out` is too small.
int format_host_port(const char* host, int port, std::span<char> out);
