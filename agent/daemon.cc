#include "agent/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void DaemonMode() {
  fprintf(stderr, "agent: start daemon mode\n");
  fflush(nullptr);  // nothing buffered may be written twice by the children
  if (fork() != 0) _exit(0);
  setsid();
  signal(SIGHUP, SIG_IGN);
  // The second fork leaves a process that is not a session leader, so it
  // can never acquire a controlling terminal again.
  if (fork() != 0) _exit(0);
  if (chdir("/") != 0) {
    // Nothing to report to: the streams are about to go. Carry on.
  }
  for (int fd = 0; fd < 64; ++fd) close(fd);
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  if (null > 2) close(null);
}
