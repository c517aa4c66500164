#include "agentctl/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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
      // Direction and separator controls: the ends of the ranges, and
      // their neighbours.
      {"a\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9z", "a\\u202a\\u202e\\u2066\\u2069z"},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9",
       "\\u061c\\u200e\\u200f\\u2028\\u2029"},
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xe2\x80\x8d",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xe2\x80\x8d"},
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
      // So do the Arabic letter mark, LRM, RLM and the line and paragraph
      // separators.
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9",
       "\\xd8\\x9c\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
      // Their neighbours are ordinary characters.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xe2\x80\x8d",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xe2\x80\x8d"},
      // Overlong forms are bytes that are not UTF-8.
      {"\xc0\x8a", "\\xc0\\x8a"},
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
  // Without a stream the script's fields are null.
  EXPECT_STREQ(
      "{\"host\":\"10.0.0.1\",\"port\":505,\"command\":null,\"status\":\"ok\",\"reply\":\"OK agent "
      "alive\","
      "\"error\":null,\"elapsed_ms\":12,\"output\":null,\"output_truncated\":false,"
      "\"exit_status\":null,\"script_ms\":null}\n",
      line);
  Result failed{"h\"x", 1, Status::kFailed, nullptr, "connect: Connection refused", 0};
  ASSERT_GT(format_json(failed, line), 0);
  EXPECT_STREQ(
      "{\"host\":\"h\\\"x\",\"port\":1,\"command\":null,\"status\":\"failed\",\"reply\":null,"
      "\"error\":\"connect: Connection refused\",\"elapsed_ms\":0,\"output\":null,"
      "\"output_truncated\":false,\"exit_status\":null,\"script_ms\":null}\n",
      line);
  char small[40];
  EXPECT_EQ(-1, format_json(ok, small));
  Result cut{"h", 2, Status::kInterrupted, nullptr, "interrupted", 5, "passwd ********"};
  ASSERT_GT(format_json(cut, line), 0);
  EXPECT_STREQ(
      "{\"host\":\"h\",\"port\":2,\"command\":\"passwd ********\",\"status\":\"interrupted\","
      "\"reply\":null,\"error\":\"interrupted\",\"elapsed_ms\":5,\"output\":null,"
      "\"output_truncated\":false,\"exit_status\":null,\"script_ms\":null}\n",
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

StreamFrame Frame(char kind, std::string_view text) { return StreamFrame{kind, text}; }

// The script's fields: its lines kept up to the limit (a line's pieces
// joined, each line with its line feed), its exit status only when it
// exited, its time whenever it ended; written the same whole or streamed.
TEST(AgentctlOutput, JsonOfAScript) {
  struct Case {
    const char* what;
    std::size_t limit;
    std::vector<StreamFrame> frames;
    ScriptEnd end;
    bool ended;
    std::string fields;
  } cases[] = {
      {"lines of both outputs",
       100,
       {Frame('o', "one"), Frame('E', "tw"), Frame('e', "o"), Frame('o', "")},
       {ScriptEndHow::kExit, 3, 1520},
       true,
       "\"output\":\"one\\ntwo\\n\\n\",\"output_truncated\":false,\"exit_status\":3,"
       "\"script_ms\":1520}"},
      {"cut at the limit",
       5,
       {Frame('o', "one"), Frame('o', "two")},
       {ScriptEndHow::kExit, 0, 7},
       true,
       "\"output\":\"one\\nt\",\"output_truncated\":true,\"exit_status\":0,\"script_ms\":7}"},
      {"not UTF-8, controls",
       100,
       {Frame('o', "\xff\x1b[2J\xc3\xa9")},
       {ScriptEndHow::kSignal, 9, 70},
       true,
       "\"output\":\"\\ufffd\\u001b[2J\xc3\xa9\\n\",\"output_truncated\":false,"
       "\"exit_status\":null,\"script_ms\":70}"},
      {"no end yet",
       100,
       {Frame('o', "x")},
       {},
       false,
       "\"output\":\"x\\n\",\"output_truncated\":false,\"exit_status\":null,\"script_ms\":null}"},
      {"an end, no lines",
       100,
       {},
       {ScriptEndHow::kTimeout, 1, 1000},
       true,
       "\"output\":\"\",\"output_truncated\":false,\"exit_status\":null,\"script_ms\":1000}"},
  };
  for (const Case& c : cases) {
    ScriptReport report;
    report.limit = c.limit;
    report.streamed = true;
    for (const StreamFrame& f : c.frames) report_take(&report, f);
    report.ended = c.ended;
    report.end = c.end;
    Result r{"h", 1, Status::kErr, "ERR 3 scan error", nullptr, 2, "scan", &report};
    char line[kResultLineSize];
    ASSERT_GT(format_json(r, line), 0) << c.what;
    std::string whole = line;
    EXPECT_NE(std::string::npos, whole.find(c.fields + "\n")) << c.what << ": " << whole;
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, write_json(r, f));
    std::string written(whole.size() + 1, '\0');
    rewind(f);
    written.resize(fread(written.data(), 1, written.size(), f));
    fclose(f);
    EXPECT_EQ(whole, written) << c.what;
  }
}

// Output longer than a line's room is written all the same, and a
// character cut between the chunks it is escaped in stays whole.
TEST(AgentctlOutput, JsonOfAnOutputOfAnyLength) {
  ScriptReport report;
  report.limit = 1 << 20;
  report.streamed = true;
  std::string text;
  // "é" is two bytes: every chunk boundary falls inside one at some offset.
  for (int i = 0; i < 20000; ++i) text += i % 7 == 0 ? "\xc3\xa9" : "a";
  report_take(&report, Frame('o', text));
  Result r{"h", 1, Status::kOk, "OK update complete", nullptr, 2, "update", &report};
  char small[kResultLineSize];
  EXPECT_EQ(-1, format_json(r, small));
  FILE* f = tmpfile();
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, write_json(r, f));
  rewind(f);
  std::string written(text.size() * 2, '\0');
  written.resize(fread(written.data(), 1, written.size(), f));
  fclose(f);
  EXPECT_NE(std::string::npos, written.find("\"output\":\"" + text + "\\n\",")) << written.size();
  EXPECT_EQ(std::string::npos, written.find("\\ufffd"));
}

// What a terminal shows of the pieces, in the order they come.
std::string Printed(const std::vector<StreamFrame>& frames, const char* prefix = nullptr) {
  FILE* f = tmpfile();
  if (f == nullptr) return "<no file>";
  LinePrinter p;
  p.out = f;
  p.prefix = prefix;
  for (const StreamFrame& frame : frames)
    if (print_frame(&p, frame) != 0) return "<failed>";
  print_close(&p);
  std::string out(1 << 20, '\0');
  rewind(f);
  out.resize(fread(out.data(), 1, out.size(), f));
  fclose(f);
  return out;
}

TEST(AgentctlOutput, ScriptLinesOnATerminal) {
  struct Case {
    const char* what;
    std::vector<StreamFrame> frames;
    std::string alone, in_a_fleet;
  } cases[] = {
      {"lines", {Frame('o', "one"), Frame('e', "two")}, "one\ntwo\n", "h:1 one\nh:1 two\n"},
      {"a line in pieces",
       {Frame('O', "on"), Frame('O', "e "), Frame('o', "line")},
       "one line\n",
       "h:1 one line\n"},
      // A character cut between two pieces is one character, not two bad bytes.
      {"a cut character",
       {Frame('O', "caf\xc3"), Frame('o', "\xa9!")},
       "caf\xc3\xa9!\n",
       "h:1 caf\xc3\xa9!\n"},
      {"controls and bytes that are not UTF-8",
       {Frame('o', "\x1b[2J\xff")},
       "\\x1b[2J\\xff\n",
       "h:1 \\x1b[2J\\xff\n"},
      // Another output's line ends an open one; a fleet keeps the first whole.
      {"outputs in between",
       {Frame('O', "half"), Frame('e', "err"), Frame('o', "rest")},
       "half\nerr\nrest\n",
       "h:1 err\nh:1 halfrest\n"},
      {"a line the script left open", {Frame('O', "open\xc3")}, "open\\xc3\n", "h:1 open\\xc3\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.alone, Printed(c.frames)) << c.what;
    EXPECT_EQ(c.in_a_fleet, Printed(c.frames, "h:1 ")) << c.what;
  }
  // A fleet prints a line longer than it holds in parts.
  std::string longest(kHeldLineMax + 10, 'x');
  EXPECT_EQ("h:1 " + longest.substr(0, kHeldLineMax) + "\nh:1 xxxxxxxxxx\n",
            Printed({Frame('O', longest), Frame('o', "")}, "h:1 "));
}

TEST(AgentctlOutput, WhatAFailedScriptIsSaidAs) {
  struct Case {
    ScriptEnd end;
    const char* text;
  } cases[] = {
      {{ScriptEndHow::kExit, 0, 5}, ""},
      {{ScriptEndHow::kExit, 3, 5}, "the script exited with status 3"},
      {{ScriptEndHow::kSignal, 9, 5}, "the script was killed by signal 9"},
      {{ScriptEndHow::kTimeout, 3600, 5}, "the script timed out on the agent after 3600 s"},
      {{ScriptEndHow::kError, -1, 0}, "the script could not be run on the agent (see its log)"},
  };
  for (const Case& c : cases) {
    char text[128];
    script_end_text(c.end, text);
    EXPECT_STREQ(c.text, text);
  }
}

}  // namespace
