#include "common/address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

int address_parse(std::string_view text, IpAddress* out) {
  // The longest valid text is 45 bytes ("ffff:...:ffff:255.255.255.255");
  // anything longer is no address, and the copy gives inet_pton its end.
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return -1;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress a;
  // inet_pton takes exactly four decimal parts for IPv4 (unlike
  // inet_aton), and for IPv6 neither a zone nor brackets.
  if (inet_pton(AF_INET, buf, a.bytes) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, buf, a.bytes) == 1) {
    a.family = AF_INET6;
  } else {
    return -1;
  }
  *out = a;
  return 0;
}

bool address_is_mapped(const IpAddress& a) {
  return a.family == AF_INET6 && std::memcmp(a.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

void address_unmap(IpAddress* a) {
  if (!address_is_mapped(*a)) return;
  a->family = AF_INET;
  std::memmove(a->bytes, a->bytes + 12, 4);
  std::memset(a->bytes + 4, 0, 12);
}

bool address_equal(const IpAddress& a, const IpAddress& b) {
  std::size_t n = a.family == AF_INET ? 4 : 16;
  return a.family == b.family && std::memcmp(a.bytes, b.bytes, n) == 0;
}

int address_from_sockaddr(const sockaddr* sa, socklen_t len, IpAddress* out) {
  IpAddress a;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = AF_INET;
    std::memcpy(a.bytes, &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = AF_INET6;
    std::memcpy(a.bytes, &in6->sin6_addr, 16);
    // An IPv4 peer of a dual-stack socket: the same manager as on an IPv4
    // socket, its name, allow-list entry and limits included.
    address_unmap(&a);
  } else {
    return -1;
  }
  *out = a;
  return 0;
}

int address_name(const IpAddress& a, std::span<char> out) {
  if (out.empty()) return -1;
  out[0] = '\0';
  if (a.family != AF_INET && a.family != AF_INET6) return -1;
  char buf[INET6_ADDRSTRLEN];
  // The scope of a link-local peer is not part of it: inet_ntop of the
  // address alone never writes a zone.
  if (inet_ntop(a.family, a.bytes, buf, sizeof buf) == nullptr) return -1;
  std::size_t n = std::strlen(buf);
  if (n + 1 > out.size()) return -1;
  std::memcpy(out.data(), buf, n + 1);
  return static_cast<int>(n);
}

int peer_name(const sockaddr* sa, socklen_t len, std::span<char> out) {
  IpAddress a;
  if (address_from_sockaddr(sa, len, &a) != 0) {
    if (!out.empty()) out[0] = '\0';
    return -1;
  }
  return address_name(a, out);
}

int normalise_name(std::string_view text, std::span<char> out) {
  IpAddress a;
  if (address_parse(text, &a) != 0) {
    if (!out.empty()) out[0] = '\0';
    return -1;
  }
  // Named as a session of that peer is: a mapped address typed by hand
  // finds the IPv4 manager.
  address_unmap(&a);
  return address_name(a, out);
}

socklen_t address_sockaddr(const IpAddress& a, int port, SockAddr* out) {
  auto net_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (a.family == AF_INET) {
    out->in = sockaddr_in{};
    out->in.sin_family = AF_INET;
    out->in.sin_port = net_port;
    std::memcpy(&out->in.sin_addr, a.bytes, 4);
    return sizeof out->in;
  }
  if (a.family == AF_INET6) {
    out->in6 = sockaddr_in6{};
    out->in6.sin6_family = AF_INET6;
    out->in6.sin6_port = net_port;
    std::memcpy(&out->in6.sin6_addr, a.bytes, 16);
    return sizeof out->in6;
  }
  return 0;
}

socklen_t sockaddr_size(const SockAddr& s) {
  if (s.sa.sa_family == AF_INET) return sizeof s.in;
  if (s.sa.sa_family == AF_INET6) return sizeof s.in6;
  return 0;
}

int format_host_port(const char* host, int port, std::span<char> out) {
  bool bracket = std::strchr(host, ':') != nullptr;
  int n = snprintf(out.data(), out.size(), bracket ? "[%s]:%d" : "%s:%d", host, port);
  return n >= 0 && static_cast<std::size_t>(n) < out.size() ? n : -1;
}
