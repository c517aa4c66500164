#pragma once

#include <sys/types.h>

#include "agent/options.h"

/// Exit status of a start whose TLS files (-T) cannot be used: missing or
/// unreadable, a key that does not match its certificate, an invalid CA
/// file.
inline constexpr int kExitTls = 13;

/// Becomes the agent's TLS twin (agent-tls) with the same arguments, for
/// the option `option` that needs it. Returns only on failure, with the
/// exit status after its message.
int RunTlsTwin(char** argv, char option);

/// -K: makes the agent's key and certificate in `dir` unless it holds a key,
/// and prints the key's fingerprint. Returns the exit status.
int MakeAgentKey(const char* dir);

/// Runs the daemon with the settings read from `argv`; `current_uid` is the
/// real user id the process started with. Returns the exit status.
int AgentMain(char** argv, StartupSettings& settings, uid_t current_uid);
