#pragma once

#include <sys/types.h>

#include "agent/options.h"

/// Exit status of a start whose TLS files (-T) cannot be used: missing or
/// unreadable, a key that does not match its certificate, an invalid CA
/// file.
inline constexpr int kExitTls = 13;

/// Becomes the agent's TLS twin (agent-tls) with the same arguments, for
/// the option `option` ("-T", "--enroll") that needs it. Returns only on
/// failure, with the exit status after its message.
int RunTlsTwin(char** argv, const char* option);

/// -K: makes the agent's key and certificate in `dir` unless it holds a key,
/// and prints the key's fingerprint; a key made is recorded in the log
/// (`log_target`, null for the default). Returns the exit status.
int MakeAgentKey(const char* dir, const char* log_target);

/// The most descriptors the listener needs for `max_sessions` sessions:
/// two a session (its channel and, while it runs a script, its worker's
/// result) and a reserve for its own files and sockets.
int DescriptorsNeeded(int max_sessions);

/// Raises the soft descriptor limit to the hard one and checks that
/// `max_sessions` fit. Returns 0, or kUsageStatus after saying, with the
/// numbers, that they do not.
int RaiseDescriptorLimit(int max_sessions);

/// Runs the daemon with the settings read from `argv`; `current_uid` is the
/// real user id the process started with. Returns the exit status.
int AgentMain(char** argv, StartupSettings& settings, uid_t current_uid);
