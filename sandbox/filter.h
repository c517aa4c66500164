// The system-call filter of the unprivileged side: the session forker and
// every session it forks run under it. It lets through what a session
// needs (its connection and channel, memory, time, signals, the
// handshake's randomness) and the forker's fork and wait; any other call
// ends the process with SIGSYS. No open, exec, socket, ptrace, kill or
// mount: a session that is taken over can do no more than it already does.
#pragma once

/// Sets the descriptor on which a process that makes a forbidden call
/// reports it (a kMsgFilterKill with its pid and the call's number) just
/// before it dies: the forker's channel, then each session's own.
void SetFilterReport(int fd);

/// Installs the filter on this process and every process it forks, with a
/// SIGSYS handler that reports and ends the process. New privileges must
/// already be forbidden (DropPrivileges). Returns 0, or -1 with errno set.
[[nodiscard]] int InstallFilter();

/// Forbids this process to start any process or thread: the filter lets
/// the forker fork, and each session it starts gives that up at once, for
/// good (RLIMIT_NPROC 0, which only a privileged process could raise).
/// Returns 0 or -1 (errno).
[[nodiscard]] int ForbidForking();

/// The number of instructions of the filter.
int FilterLength();
