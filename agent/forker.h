// The session forker: the unprivileged parent of every session. Forked by
// the listener at start, before the listener holds anything secret, it
// gives up its identity, its file system and most system calls, then forks
// one session process for each connection the listener hands it. Each
// session inherits that sandbox whole: nothing is dropped per connection,
// so a session costs about its fork.
#pragma once

#include <sys/types.h>

#include <cstdint>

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

/// A connection to hand over: the connection of `manager`, the session's
/// end of its channel, and the listener's slot and serial for it.
struct Handover {
  int connection;
  int channel;
  const char* manager;
  bool registered;
  int slot;
  uint32_t serial;
};

/// Hands the connection over without waiting: -1 with EAGAIN when the
/// forker's channel is full. The forker answers each with a
/// kMsgSessionStarted. The descriptors stay the caller's to close. Returns
/// 0 or -1 (errno set).
[[nodiscard]] int HandOff(int control, const Handover& what);

/// Starts the forker source: a root process forked with the state the
/// first forker had (before the key is read), which makes each forker
/// that replaces a dead one, so that a replacement gets no more than the
/// first one had. On a kMsgForkerWanted it answers a kMsgForkerMade with
/// the listener's end of the new forker's channel; the new forker is the
/// listener's child (it reaps it). Returns the listener's end of the
/// source's channel (its pid in `pid`), or -1.
int StartForkerSource(const SandboxIdentity& id, bool detached, pid_t* pid);
