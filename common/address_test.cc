// Address texts of both families: what is an address, the name a peer is
// known by, and "[host]:port".
#include "common/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace {

std::string Name(const IpAddress& a) {
  char out[kManagerNameSize];
  return address_name(a, out) >= 0 ? out : "<none>";
}

std::string Normalised(const char* text) {
  // The buffer starts as "untouched" so that a failure which left it alone would show; on -1 the
  // result is "<-1:" plus whatever `out` holds, which is "<-1:>" only when normalise_name emptied
  // it.
  char out[kManagerNameSize] = "untouched";
  int n = normalise_name(text, out);
  if (n < 0) return std::string("<-1:") + out + ">";
  // On success the returned length must equal the length of the text actually written.
  EXPECT_EQ(static_cast<int>(std::strlen(out)), n) << text;
  return out;
}

}  // namespace

TEST(AddressParse, TakesExactlyTheAddressTextsOfBothFamilies) {
  struct Case {
    const char* text;
    int family;  // 0: refused
  } cases[] = {
      {"127.0.0.1", AF_INET},
      {"0.0.0.0", AF_INET},
      {"255.255.255.255", AF_INET},
      {"::1", AF_INET6},
      {"::", AF_INET6},
      {"2001:DB8::1", AF_INET6},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", AF_INET6},
      {"::ffff:10.0.0.1", AF_INET6},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", AF_INET6},  // the longest
      {"fe80::1", AF_INET6},
      {"", 0},
      {"127.1", 0},
      {"127.0.0.01", 0},
      {"0x7f.0.0.1", 0},
      {"256.0.0.1", 0},
      {" 127.0.0.1", 0},
      {"::1 ", 0},
      {"fe80::1%eth0", 0},  // a zone
      {"fe80::1%2", 0},
      {"[::1]", 0},
      {"::1/128", 0},
      {"10.0.0.0/8", 0},
      {":::", 0},
      {"1:2:3:4:5:6:7:8:9", 0},
      {"2001:db8::g", 0},
      {"00000::1", 0},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.2555", 0},
      {"localhost", 0},
  };
  for (const Case& c : cases) {
    IpAddress a;
    // 99 is no family at all, so a refused text that still wrote to `a` would show here as a
    // family other than 99.
    a.family = 99;
    int rc = address_parse(c.text, &a);
    EXPECT_EQ(c.family != 0 ? 0 : -1, rc) << "'" << c.text << "'";
    EXPECT_EQ(c.family != 0 ? c.family : 99, a.family) << "'" << c.text << "'";
  }
  // The text's end is the view's, not a terminator's.
  IpAddress a;
  // A view of the first three bytes of a longer buffer: address_parse copies just those three into
  // its own buffer and terminates them, so the comma and the IPv4 text after it are never read.
  std::string_view part("::1,10.0.0.1", 3);
  ASSERT_EQ(0, address_parse(part, &a));
  EXPECT_EQ("::1", Name(a));
}

TEST(AddressName, NormalisesTypedNamesAsASessionNamesItsPeer) {
  struct Case {
    const char* typed;
    const char* name;  // empty: not an address
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"0:0::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8::A", "2001:db8::a"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // The longest run of zero groups is the one written "::"; the first
      // of two as long; a single zero group stays "0".
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // An IPv4-mapped address is its IPv4 manager.
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:a00:1", "10.0.0.1"},
      {"fe80::1%eth0", ""},
      {"localhost", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // An empty expected name stands for a refusal, which Normalised renders as "<-1:>" once the
    // buffer has been emptied.
    std::string want = c.name[0] != '\0' ? c.name : "<-1:>";
    EXPECT_EQ(want, Normalised(c.typed)) << c.typed;
  }
}

TEST(AddressName, ThePeerOfASocketAddress) {
  SockAddr s{};
  IpAddress a;

  ASSERT_EQ(0, address_parse("127.0.0.2", &a));
  socklen_t len = address_sockaddr(a, 505, &s);
  ASSERT_EQ(sizeof(sockaddr_in), len);
  EXPECT_EQ(505, ntohs(s.in.sin_port));
  EXPECT_EQ(len, sockaddr_size(s));

  struct Case {
    const char* address;
    uint32_t scope;
    const char* name;
  } cases[] = {
      {"127.0.0.2", 0, "127.0.0.2"},
      {"::1", 0, "::1"},
      {"::ffff:127.0.0.2", 0, "127.0.0.2"},  // an IPv4 peer on a dual-stack socket
      {"fe80::1", 2, "fe80::1"},             // never a zone
      {"2001:db8::1:0:0:1", 0, "2001:db8::1:0:0:1"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, address_parse(c.address, &a)) << c.address;
    len = address_sockaddr(a, 0, &s);
    // Only an IPv6 socket address has a scope; the fe80::1 case sets 2, and its name must still
    // come out as the bare address.
    if (s.sa.sa_family == AF_INET6) s.in6.sin6_scope_id = c.scope;
    char name[kManagerNameSize];
    EXPECT_EQ(static_cast<int>(std::strlen(c.name)), peer_name(&s.sa, len, name)) << c.address;
    EXPECT_STREQ(c.name, name);
    IpAddress back;
    ASSERT_EQ(0, address_from_sockaddr(&s.sa, len, &back));
    // address_parse leaves a mapped address as AF_INET6, but reading it back from the socket
    // address unmaps it, so AF_INET is expected for that case.
    EXPECT_EQ(address_is_mapped(a) ? AF_INET : a.family, back.family) << c.address;
  }

  // Neither a short length nor another family is an address.
  char name[kManagerNameSize] = "x";
  // `s` still holds the last case, the IPv6 address 2001:db8::1:0:0:1, so the length of a
  // sockaddr_in is short of a sockaddr_in6 and is refused, with the name emptied.
  EXPECT_EQ(-1, peer_name(&s.sa, sizeof(sockaddr_in), name));
  EXPECT_STREQ("", name);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(-1, peer_name(reinterpret_cast<sockaddr*>(&un), sizeof un, name));
  // A default IpAddress has family 0, so address_sockaddr writes nothing and returns 0.
  EXPECT_EQ(0u, address_sockaddr(IpAddress{}, 1, &s));
}

TEST(AddressName, TheLongestNameFitsAndAShortBufferIsRefused) {
  IpAddress a;
  ASSERT_EQ(0, address_parse("1111:2222:3333:4444:5555:6666:7777:8888", &a));
  char name[kManagerNameSize];
  // Eight groups of four digits and seven colons make 39 characters; a 39-byte buffer has no room
  // left for the terminator, so it is refused and emptied.
  EXPECT_EQ(39, address_name(a, name));
  char small[39] = "x";
  EXPECT_EQ(-1, address_name(a, small));
  EXPECT_STREQ("", small);
  EXPECT_EQ(-1, address_name(IpAddress{}, name));
}

TEST(AddressCompare, FamilyAndBytesMakeTheAddress) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"::1", "0:0::1", true},        {"::1", "::2", false},
      {"0.0.0.0", "::", false},  // same bytes, another family
      {"10.0.0.1", "10.0.0.1", true}, {"10.0.0.1", "10.0.0.2", false},
  };
  for (const Case& c : cases) {
    IpAddress a, b;
    ASSERT_EQ(0, address_parse(c.a, &a));
    ASSERT_EQ(0, address_parse(c.b, &b));
    EXPECT_EQ(c.equal, address_equal(a, b)) << c.a << " " << c.b;
  }
  const char* mapped[] = {"::ffff:0.0.0.0", "::ffff:10.0.0.1", "0:0:0:0:0:ffff:ffff:ffff"};
  const char* not_mapped[] = {"::1", "::10.0.0.1", "::fffe:10.0.0.1", "10.0.0.1", "ffff::"};
  for (const char* text : mapped) {
    IpAddress a;
    ASSERT_EQ(0, address_parse(text, &a));
    EXPECT_TRUE(address_is_mapped(a)) << text;
  }
  for (const char* text : not_mapped) {
    IpAddress a;
    ASSERT_EQ(0, address_parse(text, &a));
    EXPECT_FALSE(address_is_mapped(a)) << text;
  }
}

TEST(HostPort, IPv6HostsInBrackets) {
  struct Case {
    const char* host;
    int port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 505, "127.0.0.1:505"},
      {"agent1.example", 5050, "agent1.example:5050"},
      {"::1", 505, "[::1]:505"},
      {"2001:db8::1", 65535, "[2001:db8::1]:65535"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(static_cast<int>(std::strlen(c.text)), format_host_port(c.host, c.port, out));
    EXPECT_STREQ(c.text, out);
  }
  // "[::1]:505" is 9 characters, so snprintf into 8 bytes truncates and reports 9, and
  // format_host_port returns -1.
  char small[8];
  EXPECT_EQ(-1, format_host_port("::1", 505, small));
}
