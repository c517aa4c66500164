// SIGINT and SIGTERM: the handler only records the signal; the loops that
// wait on sockets look at the record and wind down.
#pragma once

#include <signal.h>

/// The last SIGINT or SIGTERM received (0: none). Written by the handler,
/// read by the waiting loops of single, session and fleet mode.
extern volatile sig_atomic_t interrupt_signal;
/// How many of them came (a second one cuts a fleet's grace short).
/// Written by the handler, read by the fleet loop.
extern volatile sig_atomic_t interrupt_count;

/// Installs the handlers (without SA_RESTART, so that a blocking read of
/// standard input returns EINTR). Returns 0 or -1.
int install_interrupt_handlers();

/// Blocks SIGINT and SIGTERM in `*saved`'s place, so that a wait can check
/// the record and then unblock them only inside ppoll or epoll_pwait with
/// `*saved` (no signal is lost between the check and the wait).
void block_interrupts(sigset_t* saved);

/// Puts back the mask that block_interrupts saved.
void restore_interrupts(const sigset_t* saved);

/// The exit status of a run ended by a signal (128 + SIGINT, as shells do).
inline constexpr int kInterruptedStatus = 130;
