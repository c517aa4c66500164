/*
 * A handler records SIGINT and SIGTERM as the last signal number and a running count. Callers can
 * block both signals for the calling thread and later restore the saved mask.
 */
#include "agentctl/interrupt.h"

volatile sig_atomic_t interrupt_signal = 0;
volatile sig_atomic_t interrupt_count = 0;

namespace {

void on_interrupt(int sig) {
  interrupt_signal = sig;
  interrupt_count = interrupt_count + 1;
}

}  // namespace

int install_interrupt_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART, a blocking call the signal interrupts returns EINTR.
  sa.sa_flags = 0;
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  return 0;
}

void block_interrupts(sigset_t* saved) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, saved);
}

void restore_interrupts(const sigset_t* saved) { pthread_sigmask(SIG_SETMASK, saved, nullptr); }
