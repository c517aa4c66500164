#include "monitor/worker.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "channel/channel.h"
#include "common/io.h"
#include "common/process_title.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "monitor/script.h"
#include "protocol/commands.h"

namespace {

int kept_fd = -1;
bool end_after_reply = false;

// The worker's signals: none of the listener's handlers or blocked signals,
// and no end by the signals that stop the listener, nor by a copy of a
// script's output to a standard output that has gone (the script itself
// gets every signal at its default).
void EnterWorker() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
  for (int sig : {SIGALRM, SIGCHLD}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void monitor_keep_descriptor(int fd) { kept_fd = fd; }

void monitor_end_after_reply() { end_after_reply = true; }

int StartWorker(MonitorSession* s, WorkerJob job, uint32_t command, const char* text) {
  int fds[2];
  if (channel_pair(fds) != 0) {
    LogLimited(kRecNoResources, LV_ERROR, "cannot start a worker for manager(%s): %s\n", s->manager,
               strerror(errno));
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    LogLimited(kRecNoResources, LV_ERROR, "cannot start a worker for manager(%s): %s\n", s->manager,
               strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    set_process_title("worker %s %s", s->manager,
                      command < std::size(kCommands) ? kCommands[command].keyword : "?");
    EnterWorker();
    // Other sessions' channels, the listening socket: a worker that held
    // them would keep those sessions from seeing the agent stop.
    int keep[] = {s->channel, fds[1], kept_fd};
    close_descriptors_except(keep);
    StatusMsg m{{kMsgStatus}, kStatusFailed, -1};
    m.status = job(s, command, text, &m.value);
    // The listener first, so that it knows the request is over before the
    // session can ask again (gone meanwhile, it needs to know nothing);
    // then the session, after all that went to it for this request.
    (void)channel_send(fds[1], &m, sizeof m);
    // Bounded: a session that reads nothing holds no root process.
    (void)channel_send_within(s->channel, &m, sizeof m, RelayStallSeconds() * 1000);
    if (end_after_reply) (void)shutdown(s->channel, SHUT_WR);
    _exit(0);
  }
  close(fds[1]);
  s->worker = pid;
  s->worker_result = fds[0];
  return 0;
}
