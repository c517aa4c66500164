// The listener's signals: the handlers only set flags, which the loop acts
// on; the signals stay blocked except inside the loop's wait.
#pragma once

#include <csignal>

/// Blocks SIGINT, SIGTERM, SIGALRM, SIGCHLD and SIGHUP and installs
/// CloseSocket for the first three, WaitChild for SIGCHLD and AskReload for
/// SIGHUP. Returns 0.
int InitSignal();

/// Handler: asks the loop to close the sockets and end the process.
void CloseSocket(int sig);

/// Handler: sets child_exited; the loop reaps.
void WaitChild(int sig);

/// Handler: sets reload_requested; the loop reads its files again.
void AskReload(int sig);

/// Set by CloseSocket.
extern volatile sig_atomic_t stop_requested;

/// The mask to wait with: the mask before InitSignal, the handled signals
/// let through.
const sigset_t* WaitMask();

/// The mask before InitSignal, which a new process of the agent starts
/// with.
const sigset_t* OpenMask();

/// Sets the flags of the handled signals that are pending: a wait that
/// keeps finding work lets no signal in, and a loop that waited for its
/// handlers would neither reap nor stop.
void NotePendingSignals();
