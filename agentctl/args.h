// The command line of agentctl.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "transport/keys.h"

/// The agent's port unless told otherwise.
inline constexpr int kDefaultPort = 505;
/// Time for the TCP connection and the greeting.
inline constexpr int kDefaultConnectTimeoutMs = 5 * 1000;
/// Time for one reply: a maintenance script may run for long, and the
/// agent allows it 3600 s of silence by default; a little more than that.
inline constexpr int kDefaultReplyTimeoutMs = 3660 * 1000;
/// Longest time-out accepted, in seconds (a week).
inline constexpr int kMaxTimeoutSec = 7 * 24 * 3600;
/// Sessions run at once in fleet mode unless -j says otherwise.
inline constexpr int kDefaultJobs = 32;
/// Most sessions -j may ask for; the open-file limit may allow fewer.
inline constexpr int kMaxJobs = 1 << 20;
/// Most worker processes --workers may ask for.
inline constexpr int kMaxWorkers = 256;
/// Bytes of a script's output --json keeps per host unless
/// --output-limit says otherwise, and the most it may say.
inline constexpr std::size_t kDefaultOutputLimit = std::size_t{1} << 20;
inline constexpr std::size_t kMaxOutputLimit = std::size_t{1} << 30;
/// Longest host name, plus its terminator.
inline constexpr std::size_t kHostSize = 256;
/// Room for "HOST:PORT" or "[IPV6]:PORT" and a terminator.
inline constexpr std::size_t kHostPortSize = kHostSize + 8;

/// What the command line asks for.
struct Options {
  bool help = false;
  bool version = false;
  /// Send the command word unchecked (the agent matches it by its beginning).
  bool raw = false;
  /// Single and session mode: the agent's "HOST[:PORT]" (parse_target).
  const char* target = nullptr;
  /// -p/--port, or 0 when not given.
  int port = 0;
  /// Fleet mode: the host list ("-" for standard input).
  const char* hosts_file = nullptr;
  int jobs = kDefaultJobs;
  /// Fleet mode: processes the sessions are spread over (0: one a core
  /// this process may run on).
  int workers = 0;
  /// Commands, one a line, from standard input, in one session.
  bool session = false;
  bool json = false;
  /// Replies only: the scripts' output is not asked for.
  bool quiet = false;
  /// Bytes of a script's output kept for --json, per host.
  std::size_t output_limit = kDefaultOutputLimit;
  int connect_timeout_ms = kDefaultConnectTimeoutMs;
  int reply_timeout_ms = kDefaultReplyTimeoutMs;
  /// Local IPv4 or IPv6 address to connect from.
  const char* source = nullptr;
  bool password_stdin = false;
  const char* password_file = nullptr;
  /// --plain: speak plain text to agents that no pin names (a pinned
  /// agent is spoken TLS to all the same). Without it every agent is
  /// spoken TLS to, its certificate checked against --ca (or the system's
  /// store) and its name unless a pin decides; --cert and --key for mutual
  /// TLS. --tls, the default, is taken and changes nothing.
  bool plain = false;
  bool tls = false;
  const char* ca_file = nullptr;
  const char* cert_file = nullptr;
  const char* key_file = nullptr;
  /// --pin: the agent's key for this run (the key alone checked);
  /// --known: the known-agents file; --trust-new: accept and record an
  /// agent that no pin or CA vouches for, making the manager's key first
  /// when it has none.
  bool have_pin = false;
  KeyPin pin{};
  const char* known_file = nullptr;
  bool trust_new = false;
  /// --make-key: make the manager's key in --key-dir (or
  /// ~/.config/agentctl), where agentctl also finds it to present.
  bool make_key = false;
  const char* key_dir = nullptr;
  /// --forget: the "HOST[:PORT]" whose lines leave the known agents.
  const char* forget = nullptr;
  /// The command's words (pointing into argv).
  std::vector<char*> words;
};

/// Reads argv into `opt`. Options may stand anywhere before a "--"; every
/// other word, and every word after "--", is a plain word: the first is the
/// target (unless --hosts names the agents), the rest are the command's.
/// Returns 0, or -1 with the reason in `err`.
int parse_args(int argc, char* const* argv, Options* opt, std::span<char> err);

/// Reads "HOST[:PORT]", "[IPV6]:PORT", "[IPV6]" or a bare IPv6 address
/// into `host` (kHostSize bytes; an IPv6 address written as inet_ntop
/// writes it) and `port`, which keeps its value when the text names no
/// port. A text with two colons or more is an IPv6 address whole: its last
/// group is never a port. Returns 0, or -1 for an empty host, a host that
/// does not fit, brackets around anything but an IPv6 address (a zone
/// included), or a port outside 1 to 65535.
int parse_target(std::string_view text, char* host, int* port);

/// Reads a size in bytes: decimal digits, and K, M or G (1024, 1024^2,
/// 1024^3) after them if wanted ("64K"). Returns 0, or -1 for anything
/// else or more than kMaxOutputLimit.
int parse_size(std::string_view text, std::size_t* bytes);

/// Reads a time in seconds with up to three decimals ("5", "0.25") as
/// milliseconds. Returns 0, or -1 for anything else, zero, or more than
/// kMaxTimeoutSec.
int parse_seconds(std::string_view text, int* ms);

/// Writes the help text to `out`.
void print_usage(std::FILE* out);
