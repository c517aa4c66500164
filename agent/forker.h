// The session forker: the unprivileged parent of every session. Forked by
// the listener at start, before the listener holds anything secret, it
// gives up its identity, its file system and most system calls, then forks
// one session process for each connection the listener hands it. Each
// session inherits that sandbox whole: nothing is dropped per connection,
// so a session costs about its fork.
#pragma once

#include <sys/types.h>

#include "sandbox/drop.h"

/// Exit status of an agent whose privilege separation cannot be set up
/// (a restart would not help).
inline constexpr int kExitSeparation = 14;
/// Exit status of an agent whose session forker ended while it served: a
/// part it cannot serve without is gone, and the service manager restarts
/// it.
inline constexpr int kExitForkerLost = 70;

/// Starts the forker with `id` as the identity it takes on. In every mode
/// (`detached` or not) it and its sessions hold /dev/null as their standard
/// streams and no log: their records reach the listener over their
/// channels. Returns the
/// listener's end of its channel (and its pid in `pid`), or -1 when it could
/// not be forked (with a message on standard error).
int StartForker(const SandboxIdentity& id, bool detached, pid_t* pid);

/// Waits for the forker's word that it serves. Returns 0, or the exit
/// status to end the agent with when the forker ended first (its reason
/// written to standard error).
int AwaitForker(int control, pid_t pid);

/// Hands the connection `connection` of `manager` over, with the session's
/// end of its channel. The descriptors stay the caller's to close. Returns 0
/// or -1 (errno set).
[[nodiscard]] int HandOff(int control, int connection, int channel, const char* manager,
                          bool registered);
