// The fake agent that agentctl's tests and the fleet benchmark run against:
// a fake that answers wrong would make them pass or fail for the fake's
// sake, not agentctl's.
#include "testing/fake_agent.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/manager.h"
#include "testing/test_support.h"

namespace ts = testing_support;

namespace {

// The greeting, then what `sent` (enciphered, one command a write) brings
// back; "<closed>" once the fake has closed.
std::vector<std::string> Talk(const ts::FakeBehaviour& b, const std::vector<std::string>& sent,
                              int* accepted = nullptr) {
  ts::FakeAgent fake(b);
  fake.Start();
  std::vector<std::string> got;
  ts::Manager m;
  m.fd = ts::Connect(fake.port(), "127.0.0.1");
  if (m.fd < 0) return {"<no connection>"};
  if (ts::ReadGreeting(m.fd, &m.tables, &m.greeting) != 0) {
    got.push_back(ts::PeerClosed(m.fd, 2000) ? "<closed>" : "<no greeting>");
    if (accepted) *accepted = fake.accepted();
    return got;
  }
  for (const std::string& command : sent) {
    std::string reply = m.Send(command);
    got.push_back(reply.empty() && ts::PeerClosed(m.fd, 500) ? "<closed>" : reply);
  }
  if (accepted) *accepted = fake.accepted();
  return got;
}

TEST(FakeAgent, PlaysAnAgentOrABrokenOne) {
  struct Case {
    const char* name;
    ts::FakeBehaviour b;
    std::vector<std::string> sent, want;
  } cases[] = {
      {"plain agent",
       {},
       {"ping", "update", "stream", "hello", "ping"},
       {"OK agent alive", "OK update complete", "ERR invalid command", "ERR invalid command",
        "OK agent alive"}},
      {"quit closes", {}, {"quit"}, {"<closed>"}},
      {"close after the answer",
       {.close_after = true},
       {"ping", "ping"},
       {"OK agent alive", "<closed>"}},
      {"silent", {.silent = true}, {"ping"}, {""}},
      {"refused", {.refuse = true}, {}, {"<closed>"}},
      // Pieces are one reply, whatever the command; then only a close.
      {"pieces",
       {.pieces = {"tEW", "167mH3kPL1", "67k6VgP3"}, .gap_ms = 20},
       {"hello", "ping"},
       {"OK agent alive", "<closed>"}},
  };
  for (const Case& c : cases) {
    int accepted = 0;
    EXPECT_EQ(c.want, Talk(c.b, c.sent, &accepted)) << c.name;
    EXPECT_EQ(1, accepted) << c.name;
  }
}

TEST(FakeAgent, DelayedAnswersAndItsPeers) {
  ts::FakeAgent fake({.delay_ms = 200, .record_peers = true});
  fake.Start();
  ts::Manager a, b;
  ASSERT_TRUE(a.Open(fake.port(), "127.0.0.2"));
  ASSERT_TRUE(b.Open(fake.port(), "127.0.0.3"));
  EXPECT_EQ("OK agent alive", a.Send("ping"));
  EXPECT_EQ("ERR invalid command", b.Send("hello"));
  EXPECT_EQ(2, fake.replies());
  EXPECT_EQ((std::vector<std::string>{"127.0.0.2", "127.0.0.3"}), fake.peers());
}

}  // namespace
