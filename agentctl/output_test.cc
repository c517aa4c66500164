#include "agentctl/output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Escape(const std::string& in, std::size_t room = kResultLineSize) {
  std::string out(room, '?');
  int n = json_escape(in, std::span<char>(out.data(), room));
  return n < 0 ? "<overflow>" : out.substr(0, static_cast<std::size_t>(n));
}

TEST(AgentctlOutput, JsonEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"OK agent alive", "OK agent alive"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"l1\nl2\r\t", "l1\\nl2\\r\\t"},
      {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\\u007f"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff", "\\ufffd"},
      {"\xc3", "\\ufffd"},                                   // cut sequence
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong '/'
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Escape(c.in)) << c.in;
  EXPECT_EQ("ab", Escape("ab", 3));
  EXPECT_EQ("<overflow>", Escape("abc", 3));
  EXPECT_EQ("<overflow>", Escape("\"", 2));
}

TEST(AgentctlOutput, JsonObjects) {
  char line[kResultLineSize];
  Result ok{"10.0.0.1", 505, Status::kOk, "OK agent alive", nullptr, 12};
  ASSERT_GT(format_json(ok, line), 0);
  EXPECT_STREQ(
      "{\"host\":\"10.0.0.1\",\"port\":505,\"status\":\"ok\",\"reply\":\"OK agent alive\","
      "\"error\":null,\"elapsed_ms\":12}\n",
      line);
  Result failed{"h\"x", 1, Status::kFailed, nullptr, "connect: Connection refused", 0};
  ASSERT_GT(format_json(failed, line), 0);
  EXPECT_STREQ(
      "{\"host\":\"h\\\"x\",\"port\":1,\"status\":\"failed\",\"reply\":null,"
      "\"error\":\"connect: Connection refused\",\"elapsed_ms\":0}\n",
      line);
  char small[40];
  EXPECT_EQ(-1, format_json(ok, small));
}

TEST(AgentctlOutput, TextLinesAndExitStatus) {
  char line[kResultLineSize];
  format_text({"h", 5050, Status::kErr, "ERR invalid command", nullptr, 1}, line);
  EXPECT_STREQ("h:5050 ERR invalid command\n", line);
  format_text({"h", 5051, Status::kFailed, nullptr, "greeting: timed out after 1 s", 1}, line);
  EXPECT_STREQ("h:5051 FAILED greeting: timed out after 1 s\n", line);

  Progress p;
  p.total = 3;
  progress_count(&p, Status::kOk);
  EXPECT_EQ(0, exit_status(p));
  progress_count(&p, Status::kErr);
  EXPECT_EQ(1, exit_status(p));
  progress_count(&p, Status::kFailed);
  EXPECT_EQ(2, exit_status(p));
  ASSERT_GT(format_summary(p, 1500, line), 0);
  EXPECT_STREQ("3 hosts: 1 OK, 1 ERR, 1 failed in 1.500 s\n", line);
}

}  // namespace
