// The agent's command line.
#pragma once

#include <sys/types.h>

#include <cstdint>

/// Settings read from the command line that only start-up uses; the
/// process-wide ones (log mask, facility, priority, time-out) are written
/// straight into their globals.
struct StartupSettings {
  bool daemon = true;
  const char* log_target = nullptr;  // null: the default log file
  const char* user = "root";
  int port = 0;                 // 0 means 505
  uint32_t listen_address = 0;  // host byte order; 0: every local address
};

/// Option string of the agent, for getopt.
inline constexpr char kAgentOptions[] = "vdhp:t:l:F:P:L:bu:n:a:i:rme:x:";

/// Exit status for an option value that cannot be used.
inline constexpr int kExitUsage = 64;

/// Reads the options in order. Informational options (-v, -h, -b, -p), the
/// registry's administration (-m, -e, -x) and an invalid option act when
/// reached; the result is then the exit status to end with, as it is for
/// an invalid value (kExitUsage). Otherwise returns -1 and fills `settings`
/// and the allow-list.
int ParseOptions(int argc, char** argv, StartupSettings* settings);

void PrintVersion();
void PrintUsage();
void PrintBuild();

/// Reports an option value that cannot be used on standard error; returns
/// kExitUsage.
int InvalidValue(int option, const char* value);
