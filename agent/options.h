// The agent's command line.
#pragma once

#include <sys/types.h>

/// Settings read from the command line that only start-up uses; the
/// process-wide ones (log mask, facility, priority, time-out) are written
/// straight into their globals.
struct StartupSettings {
  bool daemon = true;
  const char* log_target = nullptr;  // null: the default log file
  const char* user = "root";
  int port = 0;                   // 0 means 505
  const char* tls_dir = nullptr;  // -T: null for plain text
};

/// Option string of the agent, for getopt.
inline constexpr char kAgentOptions[] = "vdhp:t:l:F:P:L:bu:n:T:";

/// Reads the options in order. Informational options (-v, -h, -b, -p) and
/// an invalid option print their texts when reached; the result is then the
/// exit status to end with. Otherwise returns -1 and fills `settings`.
int ParseOptions(int argc, char** argv, StartupSettings* settings);

void PrintVersion();
void PrintUsage();
void PrintBuild();
