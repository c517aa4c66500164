// The sessions' limits, held by the listener: each session's 60 seconds
// run from its hand-over and again from the end of each script, as its own
// alarm does; a session past them is killed by root. The session's alarm,
// which it may cancel, is only a first line.
#pragma once

#include <cstdint>

#include "monitor/monitor.h"

/// Monotonic milliseconds.
int64_t NowMs();

/// Sets the limit (kSessionSeconds; a test build may take a shorter one from
/// AGENT_TEST_SESSION_SECONDS) and the sessions' user, as the forker
/// `forker_pid` runs: a pid is killed only when it names a process of
/// that user, one the forker could signal itself.
void InitSessionLimits(pid_t forker_pid);

/// The limit of `s` begins (again) at `from_ms`.
void StartLimit(const MonitorSession* s, int64_t from_ms);

/// When the limit of `s` began.
int64_t LimitStart(const MonitorSession* s);

/// Kills the session process of `s` while it lives (its pid from the
/// forker, its channel still open, a process of the sessions' user).
void KillSession(const MonitorSession* s);

/// Kills every session past its limit (but those waiting on a worker,
/// which is bounded itself), when the nearest limit has come.
void CheckLimits(int64_t now);

/// The nearest moment a limit may pass, or 0 when none is running.
int64_t NextLimit();
