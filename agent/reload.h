// SIGHUP: the listener reads again what may change while it runs (the
// allow-lists of -a and -A, and -T's key, certificate, CAs and pins),
// all or nothing, with one record of what changed.
#pragma once

#include <csignal>

#include "agent/options.h"

/// Set by the SIGHUP handler; MainLoop calls Reload and clears it.
extern volatile sig_atomic_t reload_requested;

/// Keeps what Reload reads again: the settings (which must outlive the
/// process's loop) and the command line to start again with. Notes the
/// TLS files as they are now.
void InitReload(const StartupSettings* settings, char** argv);

/// Reads the allow-lists again and swaps them in whole, or keeps the old
/// ones and records why. When -T's files changed, checks the new ones in a
/// process of its own and, if they serve, runs the agent again in place
/// (as sshd does on SIGHUP; connections in progress end, running scripts
/// finish), else records why they were not taken.
void Reload();

/// Writes a warning record (and, in the foreground, a line on standard
/// error) when the allow-list names IPv6 managers and the listening socket
/// can receive only IPv4: those entries could never match.
void WarnUnreachableEntries(bool foreground);

/// Writes the listener's pid to the pid file, for agent --enroll. A file
/// that cannot be written is recorded, not fatal.
void WritePidFile();
