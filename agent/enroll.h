// `agent --enroll MANAGER`: puts a manager in charge of this host in one
// step, on the host itself.
#pragma once

#include "agent/options.h"

/// Longest password --enroll makes when none is given.
inline constexpr int kEnrollRandomLength = 24;

/// Enrolls `settings.manager` (an IPv4 or IPv6 address): its registry
/// record (the password from standard input when that is no terminal,
/// else a random one, printed once; an enrolled manager keeps its own),
/// its entry in the allow-list file, its key (`settings.manager_key`) in
/// managers.pins of -T's folder (the package's when no -T); then prints
/// the agent's fingerprint and the command to run on the manager, and
/// signals the running agent to read its files again. Returns the exit
/// status: 0, 1 for a step that failed, kUsageStatus for a value that is
/// not an address or a key.
int EnrollNewManager(const StartupSettings& settings);

/// True when `text` is a fingerprint as agentctl --make-key prints it:
/// "SHA256:" and 43 characters of unpadded base64.
bool LooksLikeFingerprint(const char* text);

/// Asks the running agent (the pid file's process, when it is an agent)
/// to read its files again. Returns its pid, or 0 when none runs.
int SignalRunningAgent();
