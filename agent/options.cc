/*
 * Reads the agent's command line with getopt_long into a StartupSettings and into process-wide
 * globals, and prints the version, build and usage texts. ParseOptions walks the options in order.
 * Numeric values go through ReadNumber, which takes only a whole number with no blanks or suffix,
 * and most bad values are reported by InvalidValue, whose status is returned at once. The
 * informational options end parsing with 0, the administrative ones with -1 and an action for the
 * caller.
 */
#include "agent/options.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>

#include "agent/access.h"
#include "agent/session_table.h"
#include "agent/strict_modes.h"
#include "common/globals.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/version.h"
#include "log/log.h"

void PrintVersion() {
  printf("QELV client agent Ver. %s - build %s\n", kAgentVersion, kAgentBuild);
  printf("%s\n", kMakerNotice);
}

void PrintBuild() { printf("%s", kAgentBuild); }

void PrintUsage() {
  // The usage text users and their scripts know, "[]-n port]" included.
  static constexpr const char* kLines[] = {
      ("\nUsage: agent [-p manager][-t timeout][-l logfile][-F facility][-P Priority][-L "
       "level][-u user][]-n port][-d]|[-v|-h]\n"),
      "\t-p manager  : get manager password\n",
      "\t-t timeout  : command timeout (second)\n",
      "\t-l logfile  : logging file name, set 'syslog' to Syslog\n",
      "\t-F Facility : set syslog facility\n",
      "\t-P Priority : set syslog priority\n",
      "\t-L level    : set logging level\n",
      "\t-u user     : set exec user(default: root)\n",
      "\t-n port     : listen port(default: 505)\n",
      "\t-d : not daemon mode\n",
      "\t-v : display version\n",
      "\t-h : display this messages\n",
      "\t-c max      : concurrent sessions(default: 256, at most 4096)\n",
      "\t-s max      : concurrent sessions of one manager address(default: 32)\n",
      ("\t-a list     : allowed managers, IPv4 or IPv6 address[/len],... repeatable(default: "
       "any host)\n"),
      "\t-i address  : listen on this IPv4 or IPv6 address only(default: every address)\n",
      "\t-r : closed registration, managers enrolled on the host with -e\n",
      "\t-m : list the registered managers\n",
      "\t-e manager  : enroll a manager, its password the first line of stdin\n",
      "\t-x manager  : remove every record of a manager\n",
      "\t-T dir      : speak TLS with dir/agent.crt and dir/agent.key; with\n"
      "\t              dir/managers.crt every manager needs a certificate it signed,\n"
      "\t              with dir/managers.pins a key it lists (either, with both)\n",
      "\t-U user     : user of the session processes when run as root(default: nobody)\n",
      "\t-K dir      : make dir/agent.key and a self-signed dir/agent.crt unless\n"
      "\t              there is a key; print the key's fingerprint\n",
      "\t-A file     : allowed managers, one address[/len] a line (read again on SIGHUP)\n",
      "\t--enroll manager [--manager-key SHA256:...] : put a manager in charge: enroll it,\n"
      "\t              allow it in " AGENT_ALLOW_FILE
      ", pin its key, and\n"
      "\t              tell the running agent\n",
  };
  // fputs adds no line end, so each entry carries its own; the -T, -K and --enroll entries are
  // single strings joined from adjacent literals.
  for (const char* line : kLines) fputs(line, stdout);
}

namespace {

// Reads a whole number: an optional minus sign and decimal digits, or
// with `hex` also "0x" and hex digits. Returns 0 and the value, or -1 when
// the text is anything else or does not fit in 64 bits.
int ReadNumber(const char* text, bool hex, long long* value) {
  const char* p = text;
  // The sign comes before any "0x", so with hex "-0x10" reads as -16.
  bool negative = *p == '-';
  if (negative) ++p;
  int base = 10;
  if (hex && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // Reached for "", "-" and "0x": a sign or prefix with no digits is not a number.
  if (*p == '\0') return -1;
  unsigned long long n = 0;
  for (; *p != '\0'; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') {
      d = *p - '0';
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      d = *p - 'a' + 10;
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      d = *p - 'A' + 10;
    } else {
      // Blanks, a '+', a suffix such as "12s" and, without hex, the 'x' of "0x10" all end here.
      return -1;
    }
    // Checked before multiplying: n*base+d must stay within 2^63-1. In base 10,
    // "9223372036854775807" passes (n 922337203685477580, d 7), while a last digit of 8 fails, so
    // the most negative 64-bit value is refused too.
    if (n > (0x7FFFFFFFFFFFFFFFull - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
      return -1;
    n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  *value = negative ? -static_cast<long long>(n) : static_cast<long long>(n);
  return 0;
}

int InvalidValue(int option, const char* text) {
  char shown[kEchoSize];
  // The value is shown as echo_text renders it into the kEchoSize buffer; the result is always
  // kUsageStatus, so callers return it directly.
  fprintf(stderr, "agent: invalid value '%s' for -%c\n", echo_text(shown, text), option);
  return kUsageStatus;
}

}  // namespace

// Long options' values, above any single-letter option.
enum LongOption { kOptEnroll = 256, kOptManagerKey };

// With a null flag pointer getopt_long returns the last field on a match, which the switch
// handles; the all-zero entry ends the table.
constexpr option kLongOptions[] = {
    {"enroll", required_argument, nullptr, kOptEnroll},
    {"manager-key", required_argument, nullptr, kOptManagerKey},
    {nullptr, 0, nullptr, 0},
};

int ParseOptions(int argc, char** argv, StartupSettings* settings) {
  // With opterr 0 getopt prints nothing itself; the leading ':' in kAgentOptions makes a missing
  // value come back as ':' and an unknown option as '?', both reported below.
  opterr = 0;
  optind = 0;  // full reset, so the parser can be run more than once
  int c;
  while ((c = getopt_long(argc, argv, kAgentOptions, kLongOptions, nullptr)) != -1) {
    switch (c) {
      // -v, -h and -b print and return 0 when reached: later options are not read, earlier ones
      // have already taken effect.
      case 'v':
        PrintVersion();
        return 0;
      case 'h':
        PrintVersion();
        PrintUsage();
        return 0;
      case 'b':
        PrintBuild();
        return 0;
      // -p, -m, -e, -x and -K return -1 at once, so later options are not read; manager and
      // key_dir point into argv, which must outlive the settings.
      case 'p':
        settings->action = StartAction::kPrintPassword;
        settings->manager = optarg;
        return -1;
      case 'd':
        settings->daemon = false;
        break;
      case 't': {
        long long t;
        if (ReadNumber(optarg, false, &t) != 0) return InvalidValue(c, optarg);
        // A time out of range falls back to 3600 rather than being refused: "86401" and "-1" give
        // 3600, "0" keeps 0; only text that is not a number is refused.
        command_timeout = t < 0 || t > 86400 ? 3600 : static_cast<int>(t);
        break;
      }
      case 'l':
        settings->log_target = optarg;
        break;
      case 'F':
        facility_name = optarg;
        break;
      case 'P':
        priority_name = optarg;
        break;
      case 'L': {
        // A mask: -1 and 0xFFFFFFFF both mean every class.
        long long mask;
        // The range -2^31 to 2^32-1 lets both the signed and the unsigned reading of a 32-bit mask
        // in.
        if (ReadNumber(optarg, true, &mask) != 0 || mask < -0x80000000LL || mask > 0xFFFFFFFFLL)
          return InvalidValue(c, optarg);
        // Only the low 32 bits are kept: "-1" and "0xFFFFFFFF" both become 0xFFFFFFFF, stored as
        // -1; "0x1FFF" gives 8191.
        log_mask = static_cast<int>(static_cast<unsigned>(mask & 0xFFFFFFFF));
        break;
      }
      case 'u':
        settings->user = optarg;
        break;
      case 'n': {
        long long port;
        // Decimal only, so "0x1F" and " 80" are refused; 0 passes the range check.
        if (ReadNumber(optarg, false, &port) != 0 || port < 0 || port > 65535)
          return InvalidValue(c, optarg);
        settings->port = static_cast<int>(port);
        break;
      }
      case 'c':
      case 's': {
        long long most;
        if (ReadNumber(optarg, false, &most) != 0 || most < 1 || most > kMaxSessionsLimit)
          return InvalidValue(c, optarg);
        (c == 'c' ? settings->max_sessions : settings->max_per_peer) = static_cast<int>(most);
        break;
      }
      case 'a':
        // AllowOption reports its own error, and the text is kept only once accepted.
        if (AllowOption(optarg) != 0) return kUsageStatus;
        settings->allow_texts.push_back(optarg);
        break;
      case 'A': {
        char why[4400];
        int status = LoadAllowFile(&allowed_managers, optarg, geteuid(), why);
        // LoadAllowFile's nonzero status becomes the exit status unchanged, with the reason it
        // wrote into why.
        if (status != 0) {
          fprintf(stderr, "agent: -A: %s\n", why);
          return status;
        }
        settings->allow_files.push_back(optarg);
        break;
      }
      case kOptEnroll:
        // Unlike -e, reading goes on; a later -p, -m, -e, -x or -K still replaces this action.
        settings->action = StartAction::kEnrollManager;
        settings->manager = optarg;
        break;
      case kOptManagerKey:
        settings->manager_key = optarg;
        break;
      case 'i':
        if (ParseListenAddress(optarg, &settings->listen_address) != 0)
          return InvalidValue(c, optarg);
        break;
      case 'r':
        registration_closed = 1;
        break;
      case 'm':
        settings->action = StartAction::kListManagers;
        return -1;
      case 'e':
        settings->action = StartAction::kEnroll;
        settings->manager = optarg;
        return -1;
      case 'x':
        settings->action = StartAction::kRemove;
        settings->manager = optarg;
        return -1;
      case 'U':
        // An empty value is refused; a nonempty one is only stored here.
        if (optarg[0] == '\0') return InvalidValue(c, optarg);
        settings->session_user = optarg;
        break;
      case 'T':
        if (optarg[0] == '\0') return InvalidValue(c, optarg);
        settings->tls_dir = optarg;
        break;
      case 'K':
        // Needs OpenSSL, which the plain agent runs in its twin: the caller acts.
        if (optarg[0] == '\0') return InvalidValue(c, optarg);
        settings->action = StartAction::kMakeKey;
        settings->key_dir = optarg;
        return -1;
      // optopt names the option whose value is missing.
      case ':':
        fprintf(stderr, "agent: Invalid option -%c: its value is missing\n", optopt);
        PrintUsage();
        return kUsageStatus;
      default:
        // optopt is 0 for an unknown long option: show the word instead.
        if (optopt != 0)
          fprintf(stderr, "agent: Invalid option -%c\n", optopt);
        else
          fprintf(stderr, "agent: Invalid option %s\n", argv[optind - 1]);
        PrintUsage();
        return kUsageStatus;
    }
  }
  // Checked after the loop, since --manager-key may come before or after --enroll.
  if (settings->manager_key != nullptr && settings->action != StartAction::kEnrollManager) {
    fprintf(stderr, "agent: --manager-key goes with --enroll\n");
    return kUsageStatus;
  }
  // -1 here means kServe or kEnrollManager, with settings filled.
  return -1;
}
