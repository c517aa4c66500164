// The agent's command line.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/address.h"

/// Settings read from the command line that only start-up uses; the
/// process-wide ones (log mask, facility, priority, time-out) are written
/// straight into their globals.
struct StartupSettings {
  bool daemon = true;
  const char* log_target = nullptr;  // null: the default log file
  const char* user = "root";
  int port = 0;                   // 0 means 505
  int max_sessions = 256;         // -c
  int max_per_peer = 32;          // -s
  IpAddress listen_address;       // -i; no family: every local address
  const char* tls_dir = nullptr;  // -T: null for plain text
  const char* key_dir = nullptr;  // -K: make the agent's key there, and end
};

/// Exit status for a command line that cannot be used.
inline constexpr int kUsageStatus = 64;

/// Option string of the agent, for getopt.
inline constexpr char kAgentOptions[] = "vdhp:t:l:F:P:L:bu:n:c:s:a:i:rme:x:T:K:";

/// Reads the options in order. Informational options (-v, -h, -b, -p), the
/// registry's administration (-m, -e, -x), an
/// unknown option or a missing argument, and a value that is not a number
/// of the option's kind print their texts when reached; the result is then
/// the exit status to end with (0, 1 or kUsageStatus). Otherwise returns -1
/// and fills `settings` and the allow-list; -K ends the reading at once,
/// with `settings->key_dir` set for the caller to act on.
int ParseOptions(int argc, char** argv, StartupSettings* settings);

void PrintVersion();
void PrintUsage();
void PrintBuild();
