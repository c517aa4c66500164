/*
 * Tests the host list parser. A table of single lines is checked against parse_host_line with
 * default port 505, then whole lists are read through fmemopen with default port 5050 to check
 * order, duplicates and the line number that errors name.
 */
#include "agentctl/hosts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(AgentctlHosts, Lines) {
  // Host and port are checked only when rc is 1. Rejected lines include a port over 65535, an
  // empty host, a blank before the port and a "%" zone suffix; an upper-case IPv6 host comes back
  // in lower case.
  struct Case {
    const char* line;
    int rc;
    const char* host;
    int port;
  } cases[] = {
      {"10.0.0.1\n", 1, "10.0.0.1", 505},
      {"  10.0.0.1:5050  # rack 4\n", 1, "10.0.0.1", 5050},
      {"\tweb-1.example:22\r\n", 1, "web-1.example", 22},
      {"# only a comment\n", 0, "", 0},
      {"   \n", 0, "", 0},
      {"", 0, "", 0},
      {"10.0.0.1 10.0.0.2\n", -1, "", 0},
      {"10.0.0.1:99999\n", -1, "", 0},
      {":505\n", -1, "", 0},
      {"[2001:db8::7]:5050  # v6 rack\n", 1, "2001:db8::7", 5050},
      {"  2001:DB8::7\n", 1, "2001:db8::7", 505},
      {"[::1]\n", 1, "::1", 505},
      {"::1#no blank before the comment\n", 1, "::1", 505},
      {"[::1] :5050\n", -1, "", 0},
      {"fe80::1%eth0\n", -1, "", 0},
  };
  for (const Case& c : cases) {
    HostEntry e{};
    EXPECT_EQ(c.rc, parse_host_line(c.line, 505, &e)) << c.line;
    if (c.rc == 1) {
      EXPECT_STREQ(c.host, e.host) << c.line;
      EXPECT_EQ(c.port, e.port) << c.line;
    }
  }
}

// e starts empty, so err is empty when read_hosts succeeds without writing an error.
int Read(std::string text, HostList* hosts, std::string* err) {
  FILE* f = fmemopen(text.data(), text.size(), "r");
  char e[128] = "";
  int rc = read_hosts(f, 5050, hosts, e);
  fclose(f);
  *err = e;
  return rc;
}

TEST(AgentctlHosts, ListKeepsOrderAndDuplicates) {
  HostList hosts;
  std::string err;
  ASSERT_EQ(5,
            Read("# fleet\n127.0.0.1\n\n127.0.0.1:6000\n127.0.0.1\n[::1]:6001\n::1", &hosts, &err))
      << err;
  EXPECT_EQ(5050, hosts.port(0));
  EXPECT_EQ(6000, hosts.port(1));
  EXPECT_EQ(5050, hosts.port(2));
  EXPECT_STREQ("127.0.0.1", hosts.name(2));
  EXPECT_STREQ("::1", hosts.name(3));
  EXPECT_EQ(6001, hosts.port(3));
  EXPECT_EQ(5050, hosts.port(4));
}

TEST(AgentctlHosts, ErrorsNameTheLine) {
  HostList hosts;
  std::string err;
  EXPECT_EQ(-1, Read("a\nb\nc d\n", &hosts, &err));
  EXPECT_NE(std::string::npos, err.find("line 3")) << err;
  hosts = HostList{};
  EXPECT_EQ(-1, Read("a\n" + std::string(kHostLineSize, 'x') + "\n", &hosts, &err));
  EXPECT_NE(std::string::npos, err.find("line 2")) << err;
}

}  // namespace
