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
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},  // C1 control sequence introducer
      // Direction controls: the two ends of both ranges, and their neighbours.
      {"a\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9z", "a\\u202a\\u202e\\u2066\\u2069z"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Escape(c.in)) << c.in;
  EXPECT_EQ("ab", Escape("ab", 3));
  EXPECT_EQ("<overflow>", Escape("abc", 3));
  EXPECT_EQ("<overflow>", Escape("\"", 2));
}

std::string ForTerminal(const std::string& in, std::size_t room = kReplyShownSize) {
  std::string out(room, '?');
  int n = terminal_escape(in, std::span<char>(out.data(), room));
  return n < 0 ? "<overflow>" : out.substr(0, static_cast<std::size_t>(n));
}

// Nothing an agent sends may reach a terminal as a control: escapes, title
// changes, bells, 8-bit C1 codes and broken UTF-8 all come out as \xNN.
TEST(AgentctlOutput, TerminalEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"OK agent alive", "OK agent alive"},
      {"OK \x1b[2J\x1b]0;owned\x07", "OK \\x1b[2J\\x1b]0;owned\\x07"},
      {"a\rb\nc\td\x7f", "a\\x0db\\x0ac\\x09d\\x7f"},
      {std::string("n\0l", 3), "n\\x00l"},
      {"back\\slash", "back\\x5cslash"},
      {"\x9b"
       "31m",
       "\\x9b31m"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"\xc3", "\\xc3"},
      // Direction controls reorder what follows: "OK" could read as "KO".
      {"OK \xe2\x80\xae"
       "cba",
       "OK \\xe2\\x80\\xae"
       "cba"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      {"\xe2\x81\xa6x\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\xe2\\x81\\xa6x\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      // Their neighbours are ordinary characters.
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, ForTerminal(c.in)) << c.in;
  EXPECT_EQ("<overflow>", ForTerminal("\x1b", 4));
  EXPECT_EQ("\\x1b", ForTerminal("\x1b", 5));
  // The longest reply, all controls, fits the shown size.
  EXPECT_EQ(4 * 511u, ForTerminal(std::string(511, '\x01')).size());
}

TEST(AgentctlOutput, JsonObjects) {
  char line[kResultLineSize];
  Result ok{"10.0.0.1", 505, Status::kOk, "OK agent alive", nullptr, 12};
  ASSERT_GT(format_json(ok, line), 0);
  EXPECT_STREQ(
      "{\"host\":\"10.0.0.1\",\"port\":505,\"command\":null,\"status\":\"ok\",\"reply\":\"OK agent "
      "alive\","
      "\"error\":null,\"elapsed_ms\":12}\n",
      line);
  Result failed{"h\"x", 1, Status::kFailed, nullptr, "connect: Connection refused", 0};
  ASSERT_GT(format_json(failed, line), 0);
  EXPECT_STREQ(
      "{\"host\":\"h\\\"x\",\"port\":1,\"command\":null,\"status\":\"failed\",\"reply\":null,"
      "\"error\":\"connect: Connection refused\",\"elapsed_ms\":0}\n",
      line);
  char small[40];
  EXPECT_EQ(-1, format_json(ok, small));
  Result cut{"h", 2, Status::kInterrupted, nullptr, "interrupted", 5, "passwd ********"};
  ASSERT_GT(format_json(cut, line), 0);
  EXPECT_STREQ(
      "{\"host\":\"h\",\"port\":2,\"command\":\"passwd ********\",\"status\":\"interrupted\","
      "\"reply\":null,\"error\":\"interrupted\",\"elapsed_ms\":5}\n",
      line);
}

TEST(AgentctlOutput, TextLinesAndExitStatus) {
  char line[kResultLineSize];
  format_text({"h", 5050, Status::kErr, "ERR invalid command", nullptr, 1}, line);
  EXPECT_STREQ("h:5050 ERR invalid command\n", line);
  format_text({"h", 5051, Status::kFailed, nullptr, "greeting: timed out after 1 s", 1}, line);
  EXPECT_STREQ("h:5051 FAILED greeting: timed out after 1 s\n", line);
  format_text({"h", 5052, Status::kOk, "OK \x1b[31mred", nullptr, 1}, line);
  EXPECT_STREQ("h:5052 OK \\x1b[31mred\n", line);
  format_text({"h", 5053, Status::kInterrupted, nullptr, "interrupted", 1}, line);
  EXPECT_STREQ("h:5053 INTERRUPTED\n", line);
  // An IPv6 host in brackets, as URLs write it; JSON keeps it bare.
  format_text({"::1", 505, Status::kOk, "OK agent alive", nullptr, 1}, line);
  EXPECT_STREQ("[::1]:505 OK agent alive\n", line);
  format_text({"2001:db8::1", 5054, Status::kInterrupted, nullptr, "interrupted", 1}, line);
  EXPECT_STREQ("[2001:db8::1]:5054 INTERRUPTED\n", line);
  ASSERT_GT(format_json({"::1", 505, Status::kOk, "OK agent alive", nullptr, 1}, line), 0);
  EXPECT_EQ(0, std::string(line).find("{\"host\":\"::1\",\"port\":505,"));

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
  p.total = 5;
  progress_count(&p, Status::kInterrupted);
  progress_count(&p, Status::kInterrupted);
  ASSERT_GT(format_summary(p, 20, line), 0);
  EXPECT_STREQ("5 hosts: 1 OK, 1 ERR, 1 failed, 2 interrupted in 0.020 s\n", line);
}

}  // namespace
