/*
 * The five handled signals are blocked from InitSignal on, and wait_mask is the earlier mask with
 * those five removed, so they are delivered only while the loop waits with it. Each handler sets a
 * single flag for the loop to act on. NotePendingSignals copies signals still pending into the
 * same flags, for a wait that returns before letting them in.
 */
#include "agent/signals.h"

#include <cstring>

#include "agent/reload.h"
#include "common/globals.h"
#include "log/log.h"

volatile sig_atomic_t stop_requested = 0;

namespace {

sigset_t open_mask;
sigset_t wait_mask;

// The signals whose handlers set flags; blocked except inside the wait.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGALRM);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGHUP);
  return set;
}

void InstallHandler(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  // While one handler runs, the other handled signals stay blocked; SA_RESTART makes calls they
  // interrupt restart instead of failing with EINTR.
  sa.sa_mask = HandledSignals();
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

int InitSignal() {
  LogPrint(log_file, LV_TRACE, "InitSignal start\n");
  // Blocked from here on; the loop's wait is the one place they arrive.
  sigset_t handled = HandledSignals();
  sigprocmask(SIG_BLOCK, &handled, &open_mask);
  wait_mask = open_mask;
  // A handled signal already blocked before start is let through in the wait as well.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&handled, sig) == 1) sigdelset(&wait_mask, sig);
  }
  InstallHandler(SIGINT, CloseSocket);
  InstallHandler(SIGTERM, CloseSocket);
  InstallHandler(SIGALRM, CloseSocket);
  InstallHandler(SIGCHLD, WaitChild);
  InstallHandler(SIGHUP, AskReload);
  LogPrint(log_file, LV_TRACE, "Signal handler initialize complete\n");
  return 0;
}

void CloseSocket(int) { stop_requested = 1; }

void WaitChild(int) { child_exited = 1; }

void AskReload(int) { reload_requested = 1; }

const sigset_t* WaitMask() { return &wait_mask; }

const sigset_t* OpenMask() { return &open_mask; }

void NotePendingSignals() {
  sigset_t pending;
  // If the pending set cannot be read, the flags are left as they are.
  if (sigpending(&pending) != 0) return;
  if (sigismember(&pending, SIGCHLD) == 1) child_exited = 1;
  if (sigismember(&pending, SIGHUP) == 1) reload_requested = 1;
  if (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
      sigismember(&pending, SIGALRM) == 1)
    stop_requested = 1;
}
