#include "agent/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/access.h"
#include "agent/daemon.h"
#include "agent/forker.h"
#include "agent/session_table.h"
#include "agent/signals.h"
#include "channel/channel.h"
#include "common/address.h"
#include "common/globals.h"
#include "log/forward.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "monitor/monitor.h"
#include "registry/lookup.h"

namespace {

// Connections taken per wake-up before the loop looks at its flags again.
constexpr int kAcceptsPerWake = 64;
constexpr int kEventsPerWait = 64;
// Messages read from one session per wake-up, so that none starves others.
constexpr int kMessagesPerWake = 8;

// What an event's descriptor is: the kind in the high half, the session's
// slot in the low half.
enum Source : uint32_t { kListening, kForker, kChannel, kWorker };

uint64_t Tag(Source kind, int slot = 0) {
  return (static_cast<uint64_t>(kind) << 32) | static_cast<uint32_t>(slot);
}

int epoll_fd = -1;
int forker_fd = -1;
pid_t forker_pid = 0;
// What the forker may still write to the log.
RecordBudget forker_records;

// A message from the sandbox: any request, or records longer than those.
union Incoming {
  AnyMessage any;
  ForwardedRecords records;
};
// Messages read from each session's channel at a stop, for its records.
constexpr int kRecordsAtStop = 16;

void Watch(int fd, uint64_t tag) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = tag;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) != 0)
    LogPrint(log_file, LV_ERROR, "epoll error: %s\n", strerror(errno));
}

void Unwatch(int fd) {
  if (fd >= 0) (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

void EndSession(MonitorSession* s) {
  monitor_records_end(&s->records, s->pid);
  Unwatch(s->channel);
  Unwatch(s->worker_result);
  FreeSlot(s);
}

// Ends the listener. The sessions see their channels close and end, but
// for those whose worker runs a script: the worker holds the channel, the
// session sends the reply and then ends.
[[noreturn]] void Shutdown() {
  LogPrint(log_file, LV_TRACE, "CloseSocket start\n");
  // A session whose worker holds its channel open would not see it close:
  // each is told, and answers nothing after its outstanding request.
  MsgHeader stop{kMsgStop};
  for (int i = 0; i < kMaxSessionsLimit; ++i) {
    MonitorSession* s = SlotAt(i);
    if (s->channel < 0) continue;
    if (!s->gone) (void)channel_send(s->channel, &stop, sizeof stop, nullptr, 0, MSG_DONTWAIT);
    // The records that sessions sent before the stop are written, as
    // their own writes once were; a bounded number each.
    static Incoming in;
    for (int n = 0; n < kRecordsAtStop; ++n) {
      pid_t sender = 0;
      ssize_t len =
          channel_receive_from(s->channel, &in, sizeof in, &sender, nullptr, 0, MSG_DONTWAIT);
      if (len <= 0) break;
      if (in.any.h.type == kMsgLog)
        (void)monitor_forwarded_record(&s->records, sender > 0 ? sender : s->pid, &in,
                                       static_cast<std::size_t>(len));
    }
  }
  if (Soc > 0) {
    close(Soc);
    LogPrint(log_file, LV_DEBUG, "[DEBUG] close(Soc)\n");
    Soc = 0;
  }
  fflush(nullptr);
  _exit(0);
}

[[noreturn]] void ForkerLost(int status) {
  if (WIFSIGNALED(status)) {
    LogPrint(log_file, LV_ERROR, "the session forker was killed by signal %d: the agent stops\n",
             WTERMSIG(status));
  } else {
    LogPrint(log_file, LV_ERROR, "the session forker ended (status %d): the agent stops\n",
             WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  fflush(nullptr);
  _exit(kExitForkerLost);
}

// Reaps every finished child without blocking: workers (their result
// channels tell the rest) and, should it die, the forker.
void ReapChildren() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    LogPrint(log_file, LV_TRACE, "waitpid=%d\n", static_cast<int>(pid));
    if (pid == forker_pid) ForkerLost(status);
  }
}

void ActOnFlags() {
  if (stop_requested) Shutdown();
  if (child_exited) {
    child_exited = 0;
    ReapChildren();
  }
}

// Serves one accepted connection: the allow-list and the limits, then a
// session for it.
void Serve(int fd, const SockAddr& peer, socklen_t len) {
  char manager[kManagerNameSize];
  Acc = fd;
  IpAddress from;
  if (address_from_sockaddr(&peer.sa, len, &from) != 0 || address_name(from, manager) < 0)
    manager[0] = '\0';
  LogPrint(log_file, LV_DEBUG, "[DEBUG] accept:%s\n", manager);

  // Checked before anything is spent on the peer.
  if (allowed_managers.count > 0 && !IsAllowed(&allowed_managers, from)) {
    LogLimited(kRecNotAllowed, LV_ERROR, "refused %s: not an allowed manager (-a)\n", manager);
  } else if (WithinLimits(from, manager)) {
    // Each command is one small write: without this, a TLS 1.2 manager
    // waits for its delayed acknowledgement.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Whether the manager is registered is decided here, once for the
    // session, from the registry the session never sees.
    char password[kPlainTextSize];
    bool registered = get_manager_key(manager, password, sizeof password) == 1;
    explicit_bzero(password, sizeof password);
    int pair[2];
    MonitorSession* s = nullptr;
    // The kernel names the sender of each message on the listener's end:
    // the session's records carry the pid it vouches for.
    if (channel_pair(pair) != 0 || channel_pass_credentials(pair[0]) != 0) {
      LogPrint(log_file, LV_ERROR, "refused %s: no channel: %s\n", manager, strerror(errno));
    } else if ((s = NewSlot()) == nullptr) {
      close(pair[0]);
      close(pair[1]);
    } else {
      s->channel = pair[0];
      s->peer = from;
      snprintf(s->manager, sizeof s->manager, "%s", manager);
      s->registered = registered;
      if (HandOff(forker_fd, fd, pair[1], manager, registered) != 0) {
        LogPrint(log_file, LV_ERROR, "refused %s: the session forker took no connection: %s\n",
                 manager, strerror(errno));
        FreeSlot(s);
      } else {
        Watch(s->channel, Tag(kChannel, SlotIndex(s)));
      }
      close(pair[1]);
    }
  }
  close(fd);
  Acc = 0;
}

void AcceptConnections() {
  for (int i = 0; i < kAcceptsPerWake && !stop_requested; ++i) {
    SockAddr peer;
    socklen_t len = sizeof peer;
    int fd = accept4(Soc, &peer.sa, &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
        LogPrint(log_file, LV_ERROR, "accept error: %s\n", strerror(errno));
      return;
    }
    Serve(fd, peer, len);
  }
}

// What the forker says while it serves: its records, and why it dies.
void ForkerEvent() {
  static Incoming in;
  const AnyMessage& m = in.any;
  ssize_t n = channel_receive(forker_fd, &in, sizeof in, nullptr, 0, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n >= static_cast<ssize_t>(sizeof(MsgHeader)) && m.h.type == kMsgLog) {
    (void)monitor_forwarded_record(&forker_records, forker_pid, &in, static_cast<std::size_t>(n));
    return;
  }
  if (n == static_cast<ssize_t>(sizeof(FilterKillMsg)) && m.h.type == kMsgFilterKill) {
    LogPrint(log_file, LV_ERROR,
             "the session forker was killed by the system-call filter: "
             "system call %d\n",
             m.kill.syscall);
    return;
  }
  if (n > 0) return;
  // Its end of the channel closed: it is gone, or going.
  int status = 0;
  while (waitpid(forker_pid, &status, 0) < 0 && errno == EINTR) {
  }
  ForkerLost(status);
}

void WorkerEvent(MonitorSession* s);

void SessionEvent(MonitorSession* s) {
  for (int i = 0; i < kMessagesPerWake && s->channel >= 0 && !s->gone; ++i) {
    // A worker's report may wait unread while its session, answered
    // already, asks again: take the report first.
    if (s->worker_result >= 0) WorkerEvent(s);
    if (s->channel < 0) return;
    static Incoming in;
    pid_t sender = 0;
    ssize_t n = channel_receive_from(s->channel, &in, sizeof in, &sender, nullptr, 0, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (sender > 0) s->pid = sender;
    if (n <= 0 && !(n < 0 && errno == EMSGSIZE)) {
      // The session has ended. A worker still busy for it keeps the slot
      // (and counts against the limits) until it is done.
      s->gone = true;
      Unwatch(s->channel);
      if (s->worker == 0) EndSession(s);
      return;
    }
    int next = monitor_message(s, in.any, n < 0 ? 0 : static_cast<std::size_t>(n));
    if (next == kMonitorWorker) Watch(s->worker_result, Tag(kWorker, SlotIndex(s)));
    if (next == kMonitorEnd) {
      // Nothing more is read from it; a worker still busy for it keeps
      // the slot until it is done, as for a session that has gone.
      if (s->worker != 0) {
        s->gone = true;
        Unwatch(s->channel);
      } else {
        EndSession(s);
      }
      return;
    }
  }
}

void WorkerEvent(MonitorSession* s) {
  StatusMsg m;
  ssize_t n = channel_receive(s->worker_result, &m, sizeof m, nullptr, 0, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  Unwatch(s->worker_result);
  bool whole = n == static_cast<ssize_t>(sizeof m) && m.h.type == kMsgStatus;
  int next = monitor_worker_done(s, whole ? &m : nullptr);
  if (next == kMonitorEnd) EndSession(s);
}

}  // namespace

void MainLoop(int forker, pid_t pid) {
  LogPrint(log_file, LV_TRACE, "MainLoop start\n");
  forker_fd = forker;
  forker_pid = pid;
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    LogPrint(log_file, LV_ERROR, "epoll error: %s\n", strerror(errno));
    _exit(kExitSeparation);
  }
  Watch(Soc, Tag(kListening));
  Watch(forker_fd, Tag(kForker));
  epoll_event events[kEventsPerWait];
  for (;;) {
    ActOnFlags();
    // No time-out: an idle listener sleeps until a connection, a request
    // or a signal.
    int n = epoll_pwait(epoll_fd, events, kEventsPerWait, -1, WaitMask());
    if (n < 0) {
      if (errno != EINTR) LogPrint(log_file, LV_ERROR, "select error: %s\n", strerror(errno));
      continue;
    }
    // epoll_pwait lets a signal in only when it would sleep: while work
    // keeps coming, the signals stay pending.
    NotePendingSignals();
    ActOnFlags();
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      auto kind = static_cast<Source>(tag >> 32);
      MonitorSession* s = SlotAt(static_cast<int>(tag & 0xFFFFFFFF));
      switch (kind) {
        case kListening:
          AcceptConnections();
          break;
        case kForker:
          ForkerEvent();
          break;
        case kChannel:
          if (s != nullptr && s->channel >= 0 && !s->gone) SessionEvent(s);
          break;
        case kWorker:
          if (s != nullptr && s->worker_result >= 0) WorkerEvent(s);
          break;
      }
    }
  }
}
