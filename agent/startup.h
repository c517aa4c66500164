#pragma once

/// Exit status of a start whose TLS files (-T) cannot be used: missing or
/// unreadable, a key that does not match its certificate, an invalid CA
/// file.
inline constexpr int kExitTls = 13;

/// The agent's entry: reads the command line and runs the daemon. Returns
/// the exit status.
int AgentMain(int argc, char** argv);
