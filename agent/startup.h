#pragma once

#include <sys/types.h>

#include "agent/options.h"

/// Exit status of a start whose TLS files (-T) cannot be used: missing or
/// unreadable, a key that does not match its certificate, an invalid CA
/// file.
inline constexpr int kExitTls = 13;

/// Runs the daemon with the settings read from `argv`; `current_uid` is the
/// real user id the process started with. Returns the exit status.
int AgentMain(char** argv, StartupSettings& settings, uid_t current_uid);
