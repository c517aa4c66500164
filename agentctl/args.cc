/*
 * Turns agentctl's argument vector into an Options value. parse_args walks argv and sends each
 * dash word to read_option, which finds the word's entry in kOptions by long or short form, takes
 * its value (after '=', attached to a short letter, or the next word) and passes it to apply to
 * set the matching Options field. The numeric options go through parse_count, parse_size or
 * parse_seconds. Plain words are gathered afterwards: the first becomes the target unless --hosts
 * was given, and the rest are the command. check then refuses conflicting combinations. Every step
 * returns 0 or -1 and writes its message into the caller's err span.
 */
#include "agentctl/args.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "agentctl/command.h"
#include "common/address.h"

namespace {

// A decimal number from 1 to max, or -1.
int parse_count(std::string_view s, int max) {
  // At most ten digits keeps v below 10^10, which long long holds without overflow, so the range
  // test below is exact. Empty text, any non-digit, zero and anything above max all give -1. For
  // example, "65536" with max 65535 gives -1, and "0080" gives 80.
  if (s.empty() || s.size() > 10) return -1;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= max ? static_cast<int>(v) : -1;
}

// kNone appears in no table entry; apply falls through to -1 if it is ever reached.
enum class Opt {
  kNone,
  kHelp,
  kVersion,
  kRaw,
  kPort,
  kHosts,
  kJobs,
  kWorkers,
  kSession,
  kJson,
  kQuiet,
  kOutputLimit,
  kConnectTimeout,
  kReplyTimeout,
  kSource,
  kPasswordStdin,
  kPasswordFile,
  kTls,
  kPlain,
  kCa,
  kCert,
  kKey,
  kPin,
  kKnown,
  kTrustNew,
  kMakeKey,
  kKeyDir,
  kForget
};

// A short_name of 0 means the option has no one-letter form. has_value decides whether read_option
// must find an argument for it.
struct OptName {
  const char* long_name;
  char short_name;
  bool has_value;
  Opt opt;
};

// Searched linearly by find_long and find_short. Long names are matched whole, so every entry
// needs its own long name. Only help, port, jobs and quiet have letters.
constexpr OptName kOptions[] = {
    {"help", 'h', false, Opt::kHelp},
    {"version", 0, false, Opt::kVersion},
    {"raw", 0, false, Opt::kRaw},
    {"port", 'p', true, Opt::kPort},
    {"hosts", 0, true, Opt::kHosts},
    {"jobs", 'j', true, Opt::kJobs},
    {"workers", 0, true, Opt::kWorkers},
    {"session", 0, false, Opt::kSession},
    {"json", 0, false, Opt::kJson},
    {"quiet", 'q', false, Opt::kQuiet},
    {"output-limit", 0, true, Opt::kOutputLimit},
    {"connect-timeout", 0, true, Opt::kConnectTimeout},
    {"reply-timeout", 0, true, Opt::kReplyTimeout},
    {"source", 0, true, Opt::kSource},
    {"password-stdin", 0, false, Opt::kPasswordStdin},
    {"password-file", 0, true, Opt::kPasswordFile},
    {"tls", 0, false, Opt::kTls},
    {"plain", 0, false, Opt::kPlain},
    {"ca", 0, true, Opt::kCa},
    {"cert", 0, true, Opt::kCert},
    {"key", 0, true, Opt::kKey},
    {"pin", 0, true, Opt::kPin},
    {"known", 0, true, Opt::kKnown},
    {"trust-new", 0, false, Opt::kTrustNew},
    {"make-key", 0, false, Opt::kMakeKey},
    {"key-dir", 0, true, Opt::kKeyDir},
    {"forget", 0, true, Opt::kForget},
};

// Exact comparison only, so an abbreviation such as "--po" is reported as unknown rather than
// taken for --port.
const OptName* find_long(std::string_view name) {
  for (const OptName& o : kOptions)
    if (name == o.long_name) return &o;
  return nullptr;
}

// Entries without a letter are skipped, so a 0 passed in can never match one of them.
const OptName* find_short(char c) {
  for (const OptName& o : kOptions)
    if (o.short_name != 0 && o.short_name == c) return &o;
  return nullptr;
}

// value is null for flags and non-null for options that take a value, as read_option guarantees. A
// repeated option overwrites the earlier one, so the last occurrence wins.
int apply(Options* opt, const OptName* o, const char* value, std::span<char> err) {
  switch (o->opt) {
    case Opt::kHelp:
      opt->help = true;
      return 0;
    case Opt::kVersion:
      opt->version = true;
      return 0;
    case Opt::kRaw:
      opt->raw = true;
      return 0;
    case Opt::kPort:
      // On a bad port the field holds -1 from parse_count, but the -1 return ends parsing, so the
      // value is never used.
      opt->port = parse_count(value, 65535);
      if (opt->port > 0) return 0;
      snprintf(err.data(), err.size(), "invalid port '%s'", value);
      return -1;
    case Opt::kHosts:
      opt->hosts_file = value;
      return 0;
    case Opt::kJobs:
      opt->jobs = parse_count(value, kMaxJobs);
      if (opt->jobs > 0) return 0;
      snprintf(err.data(), err.size(), "invalid -j '%s' (1 to %d)", value, kMaxJobs);
      return -1;
    case Opt::kWorkers:
      opt->workers = parse_count(value, kMaxWorkers);
      if (opt->workers > 0) return 0;
      snprintf(err.data(), err.size(), "invalid --workers '%s' (1 to %d)", value, kMaxWorkers);
      return -1;
    case Opt::kSession:
      opt->session = true;
      return 0;
    case Opt::kJson:
      opt->json = true;
      return 0;
    case Opt::kQuiet:
      opt->quiet = true;
      return 0;
    case Opt::kOutputLimit:
      // parse_size writes output_limit only on success, so a failure leaves the default in place.
      if (parse_size(value, &opt->output_limit) == 0) return 0;
      snprintf(err.data(), err.size(), "invalid --output-limit '%s' (bytes; K, M or G after them)",
               value);
      return -1;
    case Opt::kConnectTimeout:
    case Opt::kReplyTimeout: {
      // Both timeouts share one parser. The message takes the option's long name from the table,
      // so it names whichever option was given.
      int* ms = o->opt == Opt::kConnectTimeout ? &opt->connect_timeout_ms : &opt->reply_timeout_ms;
      if (parse_seconds(value, ms) == 0) return 0;
      snprintf(err.data(), err.size(), "invalid --%s '%s' (seconds, more than 0)", o->long_name,
               value);
      return -1;
    }
    case Opt::kSource:
      opt->source = value;
      return 0;
    case Opt::kPasswordStdin:
      opt->password_stdin = true;
      return 0;
    case Opt::kPasswordFile:
      opt->password_file = value;
      return 0;
    case Opt::kTls:
      // The default; still taken from the scripts that say it.
      opt->tls = true;
      return 0;
    case Opt::kPlain:
      opt->plain = true;
      return 0;
    case Opt::kCa:
      opt->ca_file = value;
      return 0;
    case Opt::kCert:
      opt->cert_file = value;
      return 0;
    case Opt::kKey:
      opt->key_file = value;
      return 0;
    case Opt::kPin:
      // have_pin is set only when key_pin_parse accepts the text. check relies on it to tell
      // whether a pin was given.
      if (key_pin_parse(value, &opt->pin) == 0) {
        opt->have_pin = true;
        return 0;
      }
      snprintf(err.data(), err.size(),
               "invalid --pin '%s' (SHA256: and 43 base64 characters, as agent -K prints)", value);
      return -1;
    case Opt::kKnown:
      opt->known_file = value;
      return 0;
    case Opt::kTrustNew:
      opt->trust_new = true;
      return 0;
    case Opt::kMakeKey:
      opt->make_key = true;
      return 0;
    case Opt::kKeyDir:
      opt->key_dir = value;
      return 0;
    case Opt::kForget:
      opt->forget = value;
      return 0;
    case Opt::kNone:
      break;
  }
  return -1;
}

// Reads the option at argv[*i] (moving *i past its value). 0 or -1.
int read_option(int argc, char* const* argv, int* i, Options* opt, std::span<char> err) {
  // parse_args calls this only for a word that starts with '-' and has a second character, so
  // reading arg[1] and arg[2] stays inside the string.
  const char* arg = argv[*i];
  const OptName* o = nullptr;
  const char* value = nullptr;
  // For "--port=5050", name becomes "port" and value points into argv at "5050". "--port=" yields
  // an empty value, which parse_count then rejects.
  if (arg[1] == '-') {
    std::string_view name(arg + 2);
    std::size_t eq = name.find('=');
    if (eq != std::string_view::npos) {
      value = arg + 2 + eq + 1;
      name = name.substr(0, eq);
    }
    o = find_long(name);
    if (o == nullptr) {
      snprintf(err.data(), err.size(),
               "unknown option '--%.*s' (the command's own arguments go after --)",
               static_cast<int>(name.size()), name.data());
      return -1;
    }
    // A flag written with '=' is refused rather than having its value silently ignored.
    if (!o->has_value && value != nullptr) {
      snprintf(err.data(), err.size(), "option '--%s' takes no value", o->long_name);
      return -1;
    }
  } else {
    // Short options cannot be bundled. "-hq" and "-qx" are both reported as unknown, while "-j8"
    // is read as -j with the value 8.
    o = find_short(arg[1]);
    if (o == nullptr || (!o->has_value && arg[2] != '\0')) {
      snprintf(err.data(), err.size(),
               "unknown option '%s' (the command's own arguments go after --)", arg);
      return -1;
    }
    if (arg[2] != '\0') value = arg + 2;
  }
  // The next word is consumed even if it begins with '-' or is "--". *i moves past it so the loop
  // in parse_args does not see it again.
  if (o->has_value && value == nullptr) {
    if (*i + 1 >= argc) {
      snprintf(err.data(), err.size(), "option '%s' needs a value", arg);
      return -1;
    }
    value = argv[++*i];
  }
  return apply(opt, o, value, err);
}

// Help and version skip every check. The tests below run in a fixed order, so when several rules
// are broken, the first failing test decides the message.
int check(Options* opt, std::span<char> err) {
  auto fail = [&](const char* why) {
    snprintf(err.data(), err.size(), "%s", why);
    return -1;
  };
  if (opt->help || opt->version) return 0;
  if (opt->make_key && opt->forget != nullptr)
    return fail("--make-key and --forget cannot be used together");
  // In key-making and forget modes no plain word may remain. --forget carries its HOST as the
  // option's own value, so a separate target word is an error.
  if (opt->make_key || opt->forget != nullptr) {
    if (opt->target != nullptr || opt->hosts_file != nullptr || !opt->words.empty())
      return fail(opt->make_key ? "--make-key takes no agent or command"
                                : "--forget takes one HOST[:PORT], and no other agent or command");
    return 0;
  }
  // "-" as the hosts file means standard input, which --password-stdin also needs.
  if (opt->hosts_file != nullptr) {
    if (opt->session) return fail("--session and --hosts cannot be used together");
    if (opt->password_stdin && std::strcmp(opt->hosts_file, "-") == 0)
      return fail("--password-stdin and --hosts - both want standard input");
  } else if (opt->target == nullptr) {
    return fail("no agent given (HOST[:PORT], [IPV6]:PORT, or --hosts FILE)");
  }
  if (opt->session) {
    if (!opt->words.empty()) return fail("--session reads its commands from standard input");
    if (opt->password_stdin) return fail("--session reads its commands from standard input");
  } else if (opt->words.empty()) {
    return fail("no command given");
  }
  if (opt->password_stdin && opt->password_file != nullptr)
    return fail("--password-stdin and --password-file cannot be used together");
  // These speak TLS to every agent: with --plain as well, the run would
  // mean two things. --cert and --key still serve the pinned agents.
  if (opt->plain) {
    if (opt->tls) return fail("--plain and --tls cannot be used together");
    if (opt->have_pin) return fail("--pin speaks TLS to every agent: drop --plain");
    if (opt->trust_new) return fail("--trust-new speaks TLS to every agent: drop --plain");
    if (opt->ca_file != nullptr) return fail("--ca checks agents over TLS: drop --plain");
  }
  // The comparison is true when exactly one of the two files is given; both given or neither given
  // passes.
  if ((opt->cert_file == nullptr) != (opt->key_file == nullptr))
    return fail("--cert and --key go together");
  return 0;
}

}  // namespace

// host must hold kHostSize bytes. *port is written only when the text names a port, so the
// caller's default survives otherwise. Examples: "[::1]:5050" gives "::1" and 5050; "web:22" gives
// "web" and 22; "2001:db8::7" gives a bare IPv6 address with no port.
int parse_target(std::string_view text, char* host, int* port) {
  std::string_view name = text;
  std::string_view port_text;
  bool has_port = false;
  bool ipv6 = false;
  if (!text.empty() && text.front() == '[') {
    // "[ADDRESS]" or "[ADDRESS]:PORT", as URLs write an IPv6 address.
    std::size_t close = text.find(']');
    // A '[' without its matching ']' is refused.
    if (close == std::string_view::npos) return -1;
    name = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      // Anything after ']' other than ":PORT" is refused; for example, "[::1]x" gives -1.
      if (rest.front() != ':') return -1;
      port_text = rest.substr(1);
      has_port = true;
    }
    ipv6 = true;
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    // A bare IPv6 address: its last group is never taken for a port.
    ipv6 = true;
  } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    has_port = true;
  }
  // An empty port, as in "web:", makes parse_count return -1, so the whole target is refused.
  int p = has_port ? parse_count(port_text, 65535) : 0;
  if (p < 0) return -1;
  if (ipv6) {
    // Written as the agent writes addresses, so that output and logs agree.
    IpAddress a;
    if (address_parse(name, &a) != 0 || a.family != AF_INET6 ||
        normalise_name(name, std::span<char>(host, kHostSize)) < 0)
      return -1;
  } else {
    // The extra byte is for the terminating NUL written after the copy.
    if (name.empty() || name.size() + 1 > kHostSize) return -1;
    std::memcpy(host, name.data(), name.size());
    host[name.size()] = '\0';
  }
  if (has_port) *port = p;
  return 0;
}

// Only upper-case K, M and G are recognised, as binary multiples. "2M" gives 2 × 1048576 = 2097152
// bytes. "K" alone leaves no digits and fails. "0" is accepted as zero bytes.
int parse_size(std::string_view text, std::size_t* bytes) {
  std::size_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        unit = std::size_t{1} << 10;
        break;
      case 'M':
        unit = std::size_t{1} << 20;
        break;
      case 'G':
        unit = std::size_t{1} << 30;
        break;
      default:
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  // The ten-digit limit keeps v within size_t on 64-bit sizes. Comparing against kMaxOutputLimit /
  // unit before multiplying keeps the product from overflowing.
  if (text.empty() || text.size() > 10) return -1;
  std::size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  if (v > kMaxOutputLimit / unit) return -1;
  *bytes = v * unit;
  return 0;
}

// Reads whole seconds and at most three decimals into milliseconds. "1.5" gives whole 1 and frac 5
// with one digit, scaled to 500, so 1500 ms. ".25" gives 250, "5." gives 5000, while ".", "0" and
// "1.2345" fail.
int parse_seconds(std::string_view text, int* ms) {
  long long whole = 0;
  int frac = 0, frac_digits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    whole = whole * 10 + (text[i] - '0');
    // Testing after each digit stops whole from growing past the limit, so it can never overflow
    // however many digits follow.
    if (whole > kMaxTimeoutSec) return -1;
  }
  bool any = i > 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (++frac_digits > 3) return -1;
      frac = frac * 10 + (text[i] - '0');
      any = true;
    }
  }
  if (!any || i != text.size()) return -1;
  // The fraction is padded to three places: two digits "25" become 250 ms.
  for (int d = frac_digits; d < 3; ++d) frac *= 10;
  long long total = whole * 1000 + frac;
  if (total <= 0 || total > static_cast<long long>(kMaxTimeoutSec) * 1000) return -1;
  *ms = static_cast<int>(total);
  return 0;
}

// opt is reset first, so nothing from an earlier call or the caller's defaults survives. Only the
// first "--" ends option parsing; any later "--", and a lone "-", are kept as plain words.
int parse_args(int argc, char* const* argv, Options* opt, std::span<char> err) {
  *opt = Options{};
  std::vector<char*> plain;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (!options_done && std::strcmp(arg, "--") == 0) {
      options_done = true;
      continue;
    }
    if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      if (read_option(argc, argv, &i, opt, err) != 0) return -1;
      continue;
    }
    plain.push_back(arg);
  }
  std::size_t first = 0;
  // With --hosts every plain word belongs to the command. Otherwise the first plain word is the
  // agent. words holds pointers into argv, not copies of the strings.
  if (opt->hosts_file == nullptr && !plain.empty()) opt->target = plain[first++];
  opt->words.assign(plain.begin() + static_cast<std::ptrdiff_t>(first), plain.end());
  return check(opt, err);
}

// The defaults and limits named in this text are literal text, not read from Options or the
// constants, so a change to those needs a matching change here.
void print_usage(std::FILE* out) {
  fputs(
      "Usage: agentctl [OPTION]... HOST[:PORT] COMMAND [ARG]...\n"
      "       agentctl [OPTION]... --session HOST[:PORT] < COMMANDS\n"
      "       agentctl [OPTION]... --hosts FILE [-j N] COMMAND [ARG]...\n"
      "       agentctl --make-key [--key-dir DIR]\n"
      "       agentctl --forget HOST[:PORT] [--known FILE]\n"
      "Sends a command to the agent on HOST over TLS and prints its reply. HOST is\n"
      "a name, an IPv4 address or an IPv6 address; with a port, an IPv6 address\n"
      "goes in brackets: [2001:db8::7]:5050. A maintenance command's script output\n"
      "comes first, as the agent relays it (an agent that cannot gives the reply\n"
      "alone). First contact: agentctl --trust-new HOST COMMAND.\n"
      "\n"
      "Commands (these words exactly, in any letter case): ping, update, upgrade,\n"
      "  scan, download, rollback, setup, version [ARG], active, passwd,\n"
      "  deactivate (their password from --password-stdin or --password-file),\n"
      "  quit.\n"
      "\n"
      "  -p, --port PORT          agent port when HOST has none (default 505)\n"
      "      --session            send the commands of standard input, one a line,\n"
      "                           in one session\n"
      "      --hosts FILE         send the command to every HOST[:PORT] of FILE\n"
      "                           (one a line, # comments, - for standard input)\n"
      "  -j, --jobs N             sessions at once with --hosts (default 32; at\n"
      "                           most what the open-file limit allows)\n"
      "      --workers N          processes that share them (default: the cores\n"
      "                           agentctl may run on)\n"
      "      --json               one JSON object per reply on standard output,\n"
      "                           with the script's output, exit status and time\n"
      "      --output-limit BYTES output kept per host for --json (default 1M;\n"
      "                           K, M or G after the number)\n"
      "  -q, --quiet              replies only, not the scripts' output\n"
      "      --connect-timeout S  seconds for connecting and the greeting (default 5)\n"
      "      --reply-timeout S    seconds to wait for one reply (default 3660)\n"
      "      --source ADDR        connect from this local IPv4 or IPv6 address\n"
      "      --password-stdin     read the password from the first line of stdin\n"
      "      --password-file FILE read the password from the first line of FILE\n"
      "      --raw                send the command word unchecked: the agent takes\n"
      "                           any word that begins with a command's name\n"
      "      --plain              speak plain text, unencrypted, to agents that no pin\n"
      "                           names (an agent started without -T); without it\n"
      "                           every agent is spoken TLS to, and its key must be\n"
      "                           pinned or its certificate name HOST and be signed\n"
      "                           by a CA of the system's store or of --ca (--tls,\n"
      "                           the default, is still taken)\n"
      "      --pin SHA256:...     the agent's key, as agent -K prints it; its key\n"
      "                           alone is checked\n"
      "      --known FILE         known agents, NAME[,NAME]... SHA256:... a line\n"
      "                           (default ~/.config/agentctl/known_agents)\n"
      "      --trust-new          accept an agent that no pin or CA vouches for, and\n"
      "                           record its key under HOST and its address; makes\n"
      "                           this manager's key first if it has none\n"
      "      --forget HOST[:PORT] remove every line of the known agents naming HOST\n"
      "      --ca FILE            CA certificates to check the agent's against\n"
      "      --cert FILE          this manager's certificate, for mutual TLS\n"
      "      --key FILE           its private key\n"
      "      --make-key           make this manager's key in ~/.config/agentctl (or\n"
      "                           --key-dir) unless there is one; print its\n"
      "                           fingerprint. A key there is presented over TLS\n"
      "      --key-dir DIR        the folder of this manager's key\n"
      "  -h, --help               show this help\n"
      "      --version            show the version\n"
      "\n"
      "Options may stand anywhere before \"--\"; words after it are taken as they\n"
      "are (agentctl HOST update -- -x).\n"
      "\n"
      "Exit status: 0 every reply OK, 1 some reply ERR, 2 a connection, time-out,\n"
      "protocol or usage failure, 130 interrupted. See agentctl(1).\n",
      out);
}
