// The allow-list: which texts -a and -i take, and which peers a list lets in.
#include "agent/access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

uint32_t Addr(const char* text) {
  in_addr a;
  EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
  return ntohl(a.s_addr);
}

}  // namespace

TEST(AccessParse, AddressesTakeExactlyFourDecimalParts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},   {"0.0.0.0", true},     {"255.255.255.255", true},
      {"", false},           {"127.1", false},      {"127.0.0.1.", false},
      {"256.0.0.1", false},  {"0x7f.0.0.1", false}, {" 127.0.0.1", false},
      {"127.0.0.1 ", false}, {"127.0.0.01", false}, {"::1", false},
      {"localhost", false},  {"1.2.3.4/32", false},
  };
  for (const Case& c : cases) {
    uint32_t addr = 0;
    EXPECT_EQ(c.ok ? 0 : -1, ParseAddress(c.text, &addr)) << "'" << c.text << "'";
  }
  uint32_t addr = 0;
  ASSERT_EQ(0, ParseAddress("10.1.2.3", &addr));
  EXPECT_EQ(0x0A010203u, addr);
}

TEST(AccessParse, InvalidListsLeaveTheListAsItWas) {
  const char* invalid[] = {
      "",
      ",",
      "10.0.0.1,",
      ",10.0.0.1",
      "10.0.0.1,,10.0.0.2",
      "10.0.0.0/",
      "10.0.0.0/33",
      "10.0.0.0/-1",
      "10.0.0.0/+8",
      "10.0.0.0/008",
      "10.0.0.0/8/8",
      "/8",
      "10.0.0.1 ,10.0.0.2",
      "10.0.0.1;10.0.0.2",
      "10.0.0.1,example.org",
      "123.123.123.123/32x",
  };
  for (const char* text : invalid) {
    AllowList list;
    ASSERT_EQ(0, AddAllowed(&list, "192.168.1.1"));
    EXPECT_EQ(-1, AddAllowed(&list, text)) << "'" << text << "'";
    // The good prefix of a bad list is not kept either.
    EXPECT_EQ(1, list.count) << text;
  }
}

TEST(AccessParse, ListHoldsAtMostTheTableSize) {
  AllowList list;
  std::string text;
  for (int i = 0; i < kAllowMax; ++i)
    text += (i ? "," : "") + std::string("10.0.0.") + std::to_string(i);
  ASSERT_EQ(0, AddAllowed(&list, text.c_str()));
  EXPECT_EQ(kAllowMax, list.count);
  EXPECT_EQ(-1, AddAllowed(&list, "10.0.1.1"));
  EXPECT_EQ(kAllowMax, list.count);
  EXPECT_TRUE(IsAllowed(&list, Addr("10.0.0.63")));
}

TEST(AccessMatch, PeersAgainstLists) {
  struct Case {
    std::vector<const char*> lists;  // one per -a
    const char* peer;
    bool allowed;
  } cases[] = {
      {{"127.0.0.2"}, "127.0.0.2", true},
      {{"127.0.0.2"}, "127.0.0.3", false},
      {{"127.0.0.2/32"}, "127.0.0.2", true},
      {{"127.0.0.2/32"}, "127.0.0.3", false},
      {{"127.0.0.0/24"}, "127.0.0.255", true},
      {{"127.0.0.0/24"}, "127.0.1.0", false},
      {{"127.0.0.77/24"}, "127.0.0.5", true},  // host bits ignored
      {{"127.0.0.0/8"}, "127.255.1.2", true},
      {{"127.0.0.0/8"}, "128.0.0.1", false},
      {{"10.1.0.0/16,192.168.5.7"}, "192.168.5.7", true},
      {{"10.1.0.0/16,192.168.5.7"}, "10.1.200.3", true},
      {{"10.1.0.0/16,192.168.5.7"}, "10.2.0.1", false},
      {{"127.0.0.2", "127.0.0.4"}, "127.0.0.4", true},  // lists add up
      {{"127.0.0.2", "127.0.0.4"}, "127.0.0.3", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"10.0.0.0/31"}, "10.0.0.1", true},
      {{"10.0.0.0/31"}, "10.0.0.2", false},
  };
  for (const Case& c : cases) {
    AllowList list;
    for (const char* text : c.lists) ASSERT_EQ(0, AddAllowed(&list, text)) << text;
    EXPECT_EQ(c.allowed, IsAllowed(&list, Addr(c.peer))) << c.lists[0] << " " << c.peer;
  }
}

TEST(AccessMatch, EmptyListAllowsNobodyByItself) {
  // The listener treats an empty list as "no -a"; the table itself matches nothing.
  AllowList list;
  EXPECT_FALSE(IsAllowed(&list, Addr("127.0.0.1")));
}
