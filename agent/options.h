// The agent's command line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "common/address.h"

/// What the command line asks the process to do.
enum class StartAction {
  kServe,          // run the daemon
  kPrintPassword,  // -p MANAGER
  kListManagers,   // -m
  kEnroll,         // -e MANAGER
  kRemove,         // -x MANAGER
  kMakeKey,        // -K DIR
  kEnrollManager,  // --enroll MANAGER_ADDR [--manager-key SHA256:...]
};

/// Settings read from the command line that only start-up uses; the
/// process-wide ones (log mask, facility, priority, time-out) are written
/// straight into their globals.
struct StartupSettings {
  StartAction action = StartAction::kServe;
  const char* manager = nullptr;  // for -p, -e and -x
  bool daemon = true;
  const char* log_target = nullptr;  // null: the default log file
  const char* user = "root";
  /// -U: the account that session processes take on when the agent runs as
  /// root.
  const char* session_user = "nobody";
  int port = 0;                       // 0 means 505
  int max_sessions = 256;             // -c
  int max_per_peer = 32;              // -s
  IpAddress listen_address;           // -i; no family: every local address
  const char* tls_dir = nullptr;      // -T: null for plain text
  const char* key_dir = nullptr;      // -K: make the agent's key there, and end
  const char* manager_key = nullptr;  // --manager-key: the key --enroll pins
  /// The -a values and -A files in their order, read again on SIGHUP.
  std::vector<const char*> allow_texts;
  std::vector<const char*> allow_files;
};

/// Exit status for a command line that cannot be used.
inline constexpr int kUsageStatus = 64;

/// Option string of the agent, for getopt.
inline constexpr char kAgentOptions[] = ":vdhp:t:l:F:P:L:bu:n:c:s:a:i:rme:x:T:U:K:A:";

/// Reads the options in order. The informational options (-v, -h, -b)
/// print their texts when reached, as do an unknown option, a missing
/// argument and a value that is not of the option's kind; the result is
/// then the exit status to end with (0 or kUsageStatus). Otherwise returns
/// -1 with `settings->action` set: the administration (-p, -m, -e, -x, -K)
/// ends the reading where it stands, for the caller to carry out
/// (--enroll reads on, for -T and --manager-key);
/// else the action is kServe, and `settings` and the allow-list are filled.
int ParseOptions(int argc, char** argv, StartupSettings* settings);

void PrintVersion();
void PrintUsage();
void PrintBuild();
