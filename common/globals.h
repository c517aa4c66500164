// The process-wide values. Each process has its own copy after a fork; the
// ones a signal handler touches are volatile sig_atomic_t (an int here).
#pragma once

#include <csignal>

/// Listening socket. Written by InitSocket and the listener's stop; the
/// session forker closes its copy. 0 means none.
extern volatile sig_atomic_t Soc;
/// Accepted connection, while the listener hands it over. Written by
/// MainLoop. A session keeps its own in its Session. 0 means none.
extern volatile sig_atomic_t Acc;
/// Seconds a script may stay silent (0 to 86400, 0 = no limit). Set by -t,
/// read by RunScript.
extern int command_timeout;
/// 1 when only the host enrolls managers (-r): "active" registers nobody.
/// Set by ParseOptions, read by the privileged side's registration.
extern int registration_closed;
/// No longer written: every wait status is collected by the loop that
/// waits for its child.
extern volatile sig_atomic_t child_status;
/// Set by WaitChild when a child ended; cleared by MainLoop, which reaps.
extern volatile sig_atomic_t child_exited;
