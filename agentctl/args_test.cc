/*
 * Tests the parsers declared in agentctl/args.h with tables of cases: whole command lines through
 * parse_args, and the target, seconds and size readers on their own. Parse builds a real argv from
 * strings and flattens the result into a Parsed. A Parsed keeps the return code, the reason text
 * and the command words joined by '|', so a case compares one string instead of walking a vector.
 * Rejected command lines are checked only for -1 and a non-empty reason, except the --plain
 * conflicts, whose exact messages are compared.
 */
#include "agentctl/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses a command line written as one string of blank-separated words.
struct Parsed {
  // The value parse_args returned: 0 on success, -1 on refusal.
  int rc;
  Options opt;
  std::string err;
  std::string words;  // the command's words joined by '|'
};

Parsed Parse(std::vector<std::string> args) {
  // Each call replaces `keep`, so the argv pointers held by an earlier Parsed (target, words, file
  // names) dangle after the next Parse; every test reads a result before parsing again.
  static std::vector<std::string> keep;  // argv must outlive the Options
  keep = std::move(args);
  // The program name goes first, as in a real argv, so the listed words are the arguments that
  // follow it.
  keep.insert(keep.begin(), "agentctl");
  std::vector<char*> argv;
  for (auto& a : keep) argv.push_back(a.data());
  Parsed p;
  // Starts empty, so p.err stays empty unless parse_args writes a reason; RejectedCommandLines
  // relies on that to see that a reason was given.
  char err[256] = "";
  p.rc = parse_args(static_cast<int>(argv.size()), argv.data(), &p.opt, err);
  p.err = err;
  // Joins the command words with '|': {"update", "-x"} gives "update|-x", and no command words
  // give "".
  for (char* w : p.opt.words) p.words += (p.words.empty() ? "" : "|") + std::string(w);
  return p;
}

TEST(AgentctlArgs, OptionsAnywhereBeforeTheDoubleDash) {
  Parsed p = Parse({"-p", "5050", "10.0.0.1", "--json", "active", "--password-stdin"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_STREQ("10.0.0.1", p.opt.target);
  EXPECT_EQ(5050, p.opt.port);
  EXPECT_TRUE(p.opt.json);
  EXPECT_TRUE(p.opt.password_stdin);
  EXPECT_EQ("active", p.words);

  // After "--" every word is taken as it is, the target included.
  p = Parse({"--json", "--", "10.0.0.1", "update", "-x", "--port", "7"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_STREQ("10.0.0.1", p.opt.target);
  // Port stays 0 because "--port" and "7" come after "--" and are command words.
  EXPECT_EQ(0, p.opt.port);
  EXPECT_EQ("update|-x|--port|7", p.words);

  // With --hosts given there is no target, so the first plain word "ping" is the command itself.
  p = Parse({"ping", "--hosts", "-", "-j", "4"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_EQ(nullptr, p.opt.target);
  EXPECT_STREQ("-", p.opt.hosts_file);
  EXPECT_EQ("ping", p.words);
}

TEST(AgentctlArgs, ValuesInEveryForm) {
  Parsed p = Parse({"--hosts=list", "-j8", "--connect-timeout", "0.5", "--reply-timeout=90",
                    "--source", "127.0.0.2", "--password-file", "pw", "deactivate"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_STREQ("list", p.opt.hosts_file);
  EXPECT_EQ(nullptr, p.opt.target);
  EXPECT_EQ(8, p.opt.jobs);
  EXPECT_EQ(500, p.opt.connect_timeout_ms);
  EXPECT_EQ(90000, p.opt.reply_timeout_ms);
  EXPECT_STREQ("127.0.0.2", p.opt.source);
  EXPECT_STREQ("pw", p.opt.password_file);
  EXPECT_EQ("deactivate", p.words);
  EXPECT_FALSE(p.opt.raw);

  // -j beyond the old 1024: the open-file limit decides at run time.
  p = Parse({"--raw", "--hosts", "list", "-j", "4096", "UPD"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_TRUE(p.opt.raw);
  // 4096 is accepted because the only bound checked here is kMaxJobs (1 << 20).
  EXPECT_EQ(4096, p.opt.jobs);
}

TEST(AgentctlArgs, Defaults) {
  Parsed p = Parse({"host", "ping"});
  ASSERT_EQ(0, p.rc) << p.err;
  // The port stays 0 when not given; kDefaultPort is not filled in by the parser.
  EXPECT_EQ(0, p.opt.port);
  EXPECT_EQ(kDefaultJobs, p.opt.jobs);
  EXPECT_EQ(kDefaultConnectTimeoutMs, p.opt.connect_timeout_ms);
  EXPECT_EQ(kDefaultReplyTimeoutMs, p.opt.reply_timeout_ms);
  EXPECT_FALSE(p.opt.json || p.opt.session || p.opt.password_stdin || p.opt.quiet);
  EXPECT_EQ(kDefaultOutputLimit, p.opt.output_limit);
  p = Parse({"-q", "--output-limit", "64K", "host", "update"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_TRUE(p.opt.quiet);
  // "64K" is 64 * 1024 = 65536 bytes.
  EXPECT_EQ(65536u, p.opt.output_limit);
}

// --session needs a target but no command words, and --help and --version need neither.
TEST(AgentctlArgs, SessionAndHelpNeedNoCommand) {
  EXPECT_EQ(0, Parse({"--session", "host"}).rc);
  Parsed h = Parse({"--help"});
  EXPECT_EQ(0, h.rc);
  EXPECT_TRUE(h.opt.help);
  Parsed v = Parse({"--version"});
  EXPECT_EQ(0, v.rc);
  EXPECT_TRUE(v.opt.version);
  EXPECT_EQ(0, Parse({"--", "host", "ping"}).rc);
}

// Each line breaks one rule: a port outside 1..65535 or not all digits, -j 0 or above kMaxJobs
// (2000000 > 1048576), a value given to a flag ("--raw=1"), a missing value ("host --port"),
// --session with command words or with --password-stdin or --hosts, --password-stdin beside
// --hosts - or --password-file, an unknown option before "--" ("-x"), no command, a bad or missing
// pin, and --make-key or --forget combined with anything else.
TEST(AgentctlArgs, RejectedCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"host"},
      {"--bogus", "host", "ping"},
      {"-x", "host", "ping"},
      {"-p", "0", "host", "ping"},
      {"-p", "65536", "host", "ping"},
      {"-p", "12ab", "host", "ping"},
      {"-j", "0", "--hosts", "f", "ping"},
      {"-j", "2000000", "--hosts", "f", "ping"},
      {"--raw=1", "host", "ping"},
      {"--connect-timeout", "0", "host", "ping"},
      {"--reply-timeout", "abc", "host", "ping"},
      {"--json=1", "host", "ping"},
      {"host", "--port"},
      {"--session", "host", "ping"},
      {"--session", "--password-stdin", "host"},
      {"--session", "--hosts", "f"},
      {"--hosts", "-", "--password-stdin", "active"},
      {"--password-stdin", "--password-file", "f", "host", "active"},
      {"host", "update", "-x"},
      {"--hosts", "f"},
      {"--pin", "SHA256:short", "host", "ping"},
      {"--pin", "host", "ping"},
      {"--make-key", "host"},
      {"--make-key", "--hosts", "f", "ping"},
      {"--forget", "host", "host", "ping"},
      {"--forget", "host", "--hosts", "f", "ping"},
      {"--forget", "host", "--make-key"},
      {"--forget"},
      {"--trust-new=1", "host", "ping"},
      {"--output-limit", "1T", "host", "update"},
      {"--quiet=1", "host", "update"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c);
    std::string line;
    for (auto& a : c) line += a + " ";
    // The failing command line is printed with the case so a broken entry can be found.
    EXPECT_EQ(-1, p.rc) << line;
    EXPECT_FALSE(p.err.empty()) << line;
  }
}

// TLS is the default (--tls changes nothing); --plain goes with nothing
// that speaks TLS to every agent; --make-key and --forget stand alone.
TEST(AgentctlArgs, KeysPinsAndPlain) {
  // The pin must come back unchanged from key_pin_text, so the parser keeps the whole key.
  const std::string pin = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  Parsed p = Parse({"--pin", pin, "--cert", "m.crt", "--key", "m.key", "host", "ping"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_TRUE(p.opt.have_pin);
  EXPECT_FALSE(p.opt.plain);
  char text[kFingerprintSize];
  key_pin_text(p.opt.pin, text);
  EXPECT_EQ(pin, text);

  // --trust-new may be used with --ca and --known in fleet mode.
  p = Parse({"--trust-new", "--known", "k", "--ca", "ca.crt", "--hosts", "f", "ping"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_TRUE(p.opt.trust_new);
  EXPECT_STREQ("k", p.opt.known_file);

  // --ca alone, or --tls alone, keeps TLS: plain stays false.
  for (const auto& args : {std::vector<std::string>{"--ca", "ca.crt", "host", "ping"},
                           std::vector<std::string>{"--tls", "host", "ping"}}) {
    p = Parse(args);
    EXPECT_EQ(0, p.rc) << p.err;
    EXPECT_FALSE(p.opt.plain);
  }
  // The pinned agents of a --plain run still present the manager's key.
  p = Parse({"--plain", "--cert", "m.crt", "--key", "m.key", "--hosts", "f", "ping"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_TRUE(p.opt.plain);

  // Each conflicting --plain line is refused with the exact message listed.
  struct Refused {
    std::vector<std::string> args;
    const char* err;
  } refused[] = {
      {{"--plain", "--tls", "host", "ping"}, "--plain and --tls cannot be used together"},
      {{"--plain", "--pin", pin, "host", "ping"}, "--pin speaks TLS to every agent: drop --plain"},
      {{"--trust-new", "--plain", "host", "ping"},
       "--trust-new speaks TLS to every agent: drop --plain"},
      {{"--plain", "--ca", "ca.crt", "host", "ping"}, "--ca checks agents over TLS: drop --plain"},
  };
  for (const Refused& r : refused) {
    p = Parse(r.args);
    EXPECT_EQ(-1, p.rc);
    EXPECT_EQ(r.err, p.err);
  }

  // --make-key needs neither target nor command.
  p = Parse({"--make-key", "--key-dir", "d"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_TRUE(p.opt.make_key);
  EXPECT_STREQ("d", p.opt.key_dir);
  // The --forget text is kept as given, brackets and port included.
  p = Parse({"--forget", "[::1]:5050", "--known", "k"});
  ASSERT_EQ(0, p.rc) << p.err;
  EXPECT_STREQ("[::1]:5050", p.opt.forget);
}

TEST(AgentctlArgs, Targets) {
  struct Case {
    const char* text;
    int rc;
    const char* host;
    int port;
  } cases[] = {
      {"10.1.2.3", 0, "10.1.2.3", 505},
      {"10.1.2.3:5050", 0, "10.1.2.3", 5050},
      {"agent.example:1", 0, "agent.example", 1},
      {"h:65535", 0, "h", 65535},
      {"h:65536", -1, "", 0},
      {"h:0", -1, "", 0},
      {"h:", -1, "", 0},
      {":505", -1, "", 0},
      {"", -1, "", 0},
      {"a:b:5", -1, "", 0},
      {"h:-1", -1, "", 0},
      {"[::1]:5050", 0, "::1", 5050},
      {"[::1]", 0, "::1", 505},
      {"::1", 0, "::1", 505},
      {"[2001:DB8:0:0::1]:1", 0, "2001:db8::1", 1},
      // Two colons or more: an address whole, never a port after the last.
      {"2001:db8::1:505", 0, "2001:db8::1:505", 505},
      {"fe80::1:2:3:4", 0, "fe80::1:2:3:4", 505},
      {"[::ffff:127.0.0.2]:7", 0, "127.0.0.2", 7},
      {"[::1]:", -1, "", 0},
      {"[::1]:0", -1, "", 0},
      {"[::1]x", -1, "", 0},
      {"[::1]505", -1, "", 0},
      {"[::1", -1, "", 0},
      {"[]", -1, "", 0},
      {"[]:505", -1, "", 0},
      {"[127.0.0.1]:505", -1, "", 0},
      {"[agent.example]:505", -1, "", 0},
      {"[fe80::1%eth0]:505", -1, "", 0},
      {"fe80::1%eth0", -1, "", 0},
      {"::1:505:", -1, "", 0},
      {"2001:db8::g", -1, "", 0},
  };
  for (const Case& c : cases) {
    char host[kHostSize] = "";
    int port = 505;
    EXPECT_EQ(c.rc, parse_target(c.text, host, &port)) << c.text;
    if (c.rc == 0) {
      EXPECT_STREQ(c.host, host) << c.text;
      EXPECT_EQ(c.port, port) << c.text;
    }
  }
  // kHostSize counts the terminator: 255 letters fit and 256 do not.
  char host[kHostSize];
  int port = 1;
  EXPECT_EQ(-1, parse_target(std::string(kHostSize, 'a'), host, &port));
  EXPECT_EQ(0, parse_target(std::string(kHostSize - 1, 'a'), host, &port));
}

// Up to three decimals, 0 and above a week refused: "0.001" gives 1 ms, "0.0001" is refused, and
// "604800" (kMaxTimeoutSec) gives 604800000 ms, which still fits an int.
TEST(AgentctlArgs, Seconds) {
  struct Case {
    const char* text;
    int ms;  // -1: rejected
  } cases[] = {
      {"5", 5000},    {"0.5", 500},
      {"1.25", 1250}, {".2", 200},
      {"3.", 3000},   {"0.001", 1},
      {"0", -1},      {"0.0", -1},
      {"0.0001", -1}, {"", -1},
      {".", -1},      {"-1", -1},
      {"1s", -1},     {"604800", 604800000},
      {"604801", -1}, {"99999999999999", -1},
  };
  for (const Case& c : cases) {
    // -7 marks that nothing was written; the value is compared only on success.
    int ms = -7;
    int rc = parse_seconds(c.text, &ms);
    if (c.ms < 0) {
      EXPECT_EQ(-1, rc) << c.text;
    } else {
      EXPECT_EQ(0, rc) << c.text;
      EXPECT_EQ(c.ms, ms) << c.text;
    }
  }
}

// 1G is 1 << 30, which equals kMaxOutputLimit, so "1024M" and "1073741824" pass while "2G",
// "1025M" and "1073741825" fail. Only uppercase K, M and G count, so "1k" is refused, and so are
// fractions.
TEST(AgentctlArgs, Sizes) {
  struct Case {
    const char* text;
    // long long so that -1 can mark a refusal beside sizes up to 1 << 30.
    long long bytes;  // -1: rejected
  } cases[] = {
      {"0", 0},           {"100", 100},        {"1K", 1024},
      {"1M", 1 << 20},    {"1G", 1 << 30},     {"1024M", 1 << 30},
      {"2G", -1},         {"1025M", -1},       {"", -1},
      {"K", -1},          {"1k", -1},          {"-1", -1},
      {"1.5M", -1},       {"99999999999", -1}, {"1073741824", 1 << 30},
      {"1073741825", -1},
  };
  for (const Case& c : cases) {
    std::size_t bytes = 7;
    int rc = parse_size(c.text, &bytes);
    if (c.bytes < 0) {
      EXPECT_EQ(-1, rc) << c.text;
    } else {
      EXPECT_EQ(0, rc) << c.text;
      EXPECT_EQ(static_cast<std::size_t>(c.bytes), bytes) << c.text;
    }
  }
}

}  // namespace
