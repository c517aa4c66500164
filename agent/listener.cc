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
#include "agent/reload.h"
#include "agent/session_limits.h"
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
enum Source : uint32_t { kListening, kForker, kChannel, kWorker, kForkerSource };

uint64_t Tag(Source kind, int slot = 0) {
  return (static_cast<uint64_t>(kind) << 32) | static_cast<uint32_t>(slot);
}

// A forker that takes no hand-over for this long is dead.
constexpr int64_t kHandoverMs = 1000;
// A new forker has this long to say it serves (its TLS warm-up included).
constexpr int64_t kForkerStartMs = 10 * 1000;
// Forkers that die this often end the agent: something kills each one.
constexpr int kForkerDeathsLimit = 5;
constexpr int64_t kForkerDeathsWindowMs = 60 * 1000;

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
// The forker is starting (warm-up) rather than serving: connections wait
// in the backlog meanwhile.
bool forker_starting = false;
int64_t forker_start_deadline = 0;
int source_fd = -1;
// Forkers dead and not yet reaped, for their record.
pid_t lost_forkers[kForkerDeathsLimit + 1] = {};
int64_t deaths[kForkerDeathsLimit] = {};
int death_count = 0;
// Hand-overs the forker has not yet answered, and when it last made
// progress: its last answer, or the hand-over that found it with none
// outstanding. A forker that is only behind (a burst on a busy machine)
// still answers one in each second; a stalled one answers none.
int handed_count = 0;
int64_t progress_ms = 0;
// A connection the forker had no room for: accepting waits until it is
// taken (or the forker is declared dead).
struct Pending {
  int connection = -1;
  int channel = -1;
  MonitorSession* s = nullptr;
} pending;
uint32_t next_serial = 0;
// Each slot's serial, beside the slots (zero at start: no page of it is
// read from the program file).
uint32_t serials[kMaxSessionsLimit];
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

// Ends the listener's part of a session; a session process still there
// (one that reads no answers, say) is killed: nothing of the sandbox
// outlives what root ended.
void EndSession(MonitorSession* s) {
  monitor_records_end(&s->records, s->pid);
  KillSession(s);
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

// Says how a forker ended, once it is reaped.
void LogForkerEnd(pid_t pid, int status) {
  if (WIFSIGNALED(status)) {
    LogPrint(log_file, LV_ERROR, "the session forker (pid %d) was killed by signal %d\n",
             static_cast<int>(pid), WTERMSIG(status));
  } else {
    LogPrint(log_file, LV_ERROR, "the session forker (pid %d) ended (status %d)\n",
             static_cast<int>(pid), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
}

void DropHandovers();

// The forker is dead (or as good as): it is killed, the connections it
// did not take are closed, and a new one is asked for. Sessions it had
// forked keep their slots and workers and end as they would have. Forkers
// that keep dying end the agent.
void ForkerGone(const char* why, bool reaped = false) {
  if (forker_fd < 0) return;
  LogPrint(log_file, LV_ERROR, "the session forker (pid %d) %s: it is replaced\n",
           static_cast<int>(forker_pid), why);
  // Not yet reaped, its pid is still its own: killed, and recorded when
  // reaped.
  if (!reaped) {
    kill(forker_pid, SIGKILL);
    for (pid_t& p : lost_forkers) {
      if (p == 0) {
        p = forker_pid;
        break;
      }
    }
  }
  Unwatch(forker_fd);
  close(forker_fd);
  forker_fd = -1;
  // The next forker starts with a budget of its own.
  monitor_records_end(&forker_records, forker_pid);
  forker_records = RecordBudget{};
  forker_pid = 0;
  DropHandovers();
  Unwatch(Soc);
  int64_t now = NowMs();
  deaths[death_count % kForkerDeathsLimit] = now;
  ++death_count;
  int64_t oldest = deaths[death_count % kForkerDeathsLimit];
  if (death_count >= kForkerDeathsLimit && now - oldest < kForkerDeathsWindowMs) {
    LogPrint(log_file, LV_ERROR, "%d session forkers died within %d s: the agent stops\n",
             kForkerDeathsLimit, static_cast<int>(kForkerDeathsWindowMs / 1000));
    fflush(nullptr);
    _exit(kExitForkerLost);
  }
  MsgHeader want{kMsgForkerWanted};
  if (source_fd < 0) errno = ESRCH;
  if (source_fd < 0 || channel_send(source_fd, &want, sizeof want) != 0) {
    LogPrint(log_file, LV_ERROR, "no new session forker: %s: the agent stops\n", strerror(errno));
    fflush(nullptr);
    _exit(kExitForkerLost);
  }
}

// Reaps every finished child without blocking: workers (their result
// channels tell the rest) and forkers, whose end is recorded.
void ReapChildren() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    LogPrint(log_file, LV_TRACE, "waitpid=%d\n", static_cast<int>(pid));
    if (pid == forker_pid) {
      ForkerGone("has ended", true);
      LogForkerEnd(pid, status);
      continue;
    }
    for (pid_t& p : lost_forkers) {
      if (p == pid) {
        LogForkerEnd(pid, status);
        p = 0;
      }
    }
  }
}

void ActOnFlags() {
  if (stop_requested) Shutdown();
  if (reload_requested) Reload();
  if (child_exited) {
    child_exited = 0;
    ReapChildren();
  }
}

void NoteHandover() {
  if (handed_count++ == 0) progress_ms = NowMs();
}

// Closes what the forker was handed and did not answer: those sessions
// never began (or began in a forker that is gone).
void DropHandovers() {
  if (pending.s != nullptr) {
    close(pending.connection);
    close(pending.channel);
    EndSession(pending.s);
    pending = Pending();
  }
  handed_count = 0;
  for (int i = 0, seen = 0, count = SessionCount(); i < kMaxSessionsLimit && seen < count; ++i) {
    MonitorSession* s = SlotAt(i);
    if (s->channel < 0) continue;
    ++seen;
    if (s->pid == 0) EndSession(s);
  }
}

// The forker has room again: the held connection goes, and accepting
// goes on.
void SendPending() {
  Handover what{pending.connection,    pending.channel,      pending.s->manager,
                pending.s->registered, SlotIndex(pending.s), serials[SlotIndex(pending.s)]};
  if (HandOff(forker_fd, what) != 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    LogPrint(log_file, LV_ERROR, "refused %s: the session forker took no connection: %s\n",
             pending.s->manager, strerror(errno));
    EndSession(pending.s);
  } else {
    NoteHandover();
  }
  close(pending.connection);
  close(pending.channel);
  pending = Pending();
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = Tag(kForker);
  (void)epoll_ctl(epoll_fd, EPOLL_CTL_MOD, forker_fd, &e);
  Watch(Soc, Tag(kListening));
}

// Serves one accepted connection: the allow-list and the limits, then a
// session for it.
void Serve(int fd, const SockAddr& peer, socklen_t len) {
  char manager[kManagerNameSize];
  Acc = fd;
  IpAddress from;
  if (address_from_sockaddr(&peer.sa, len, &from) != 0 || address_name(from, manager) < 0)
    manager[0] = '\0';
  if (from.family == AF_INET) {
    // The address as the 32-bit value the socket holds, in network order.
    uint32_t value;
    memcpy(&value, from.bytes, sizeof value);
    LogPrint(log_file, LV_DEBUG, "[DEBUG] accep IP addresst:0x%x\n", value);
  }
  LogPrint(log_file, LV_DEBUG, "[DEBUG] accept:%s\n", manager);

  // Checked before anything is spent on the peer.
  if (allowed_managers.restricts && !IsAllowed(&allowed_managers, from)) {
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
    bool paired = channel_pair(pair) == 0;
    if (paired && channel_pass_credentials(pair[0]) != 0) {
      int saved = errno;
      close(pair[0]);
      close(pair[1]);
      errno = saved;
      paired = false;
    }
    if (!paired) {
      LogLimited(kRecNoResources, LV_ERROR, "refused %s: no channel: %s\n", manager,
                 strerror(errno));
    } else if ((s = NewSlot()) == nullptr) {
      close(pair[0]);
      close(pair[1]);
    } else {
      s->channel = pair[0];
      s->peer = from;
      snprintf(s->manager, sizeof s->manager, "%s", manager);
      s->registered = registered;
      serials[SlotIndex(s)] = ++next_serial;
      // Its limit runs from the hand-over: a slot's earlier limit never
      // applies to it, even before the forker reports it.
      StartLimit(s, NowMs());
      Watch(s->channel, Tag(kChannel, SlotIndex(s)));
      Handover what{fd, pair[1], manager, registered, SlotIndex(s), serials[SlotIndex(s)]};
      if (HandOff(forker_fd, what) == 0) {
        NoteHandover();
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // No room: held until the forker takes it, accepting paused.
        pending = {fd, pair[1], s};
        if (handed_count == 0) progress_ms = NowMs();
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT;
        e.data.u64 = Tag(kForker);
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_MOD, forker_fd, &e);
        Unwatch(Soc);
        Acc = 0;
        return;
      } else {
        LogLimited(kRecNoResources, LV_ERROR,
                   "refused %s: the session forker took no connection: %s\n", manager,
                   strerror(errno));
        EndSession(s);
      }
      close(pair[1]);
    }
  }
  close(fd);
  Acc = 0;
}

void AcceptConnections() {
  for (int i = 0; i < kAcceptsPerWake && !stop_requested && pending.s == nullptr &&
                  forker_fd >= 0 && !forker_starting;
       ++i) {
    SockAddr peer;
    socklen_t len = sizeof peer;
    int fd = accept4(Soc, &peer.sa, &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
        LogLimited(kRecNoResources, LV_ERROR, "accept error: %s\n", strerror(errno));
      return;
    }
    Serve(fd, peer, len);
  }
}

// A forker's report of a session it forked: the session's pid, and the
// forker's progress.
void SessionStarted(const SessionStartedMsg& m) {
  if (handed_count > 0) --handed_count;
  progress_ms = NowMs();
  MonitorSession* s = SlotAt(m.slot);
  // The session's own messages may have named its pid already (the
  // kernel's credentials): the report still starts its limit.
  if (s == nullptr || s->channel < 0 || serials[SlotIndex(s)] != m.serial) return;
  if (m.pid <= 0) {
    EndSession(s);  // its fork failed: the forker said so in its record
    return;
  }
  s->pid = m.pid;
  if (s->gone) return;
  StartLimit(s, NowMs());
}

// What the forker says: the sessions it forked, signatures for a new
// forker's warm-up, that a new forker serves, or why a process of its own
// died.
void ForkerEvent(uint32_t events) {
  if (pending.s != nullptr && (events & EPOLLOUT) != 0) SendPending();
  for (int i = 0; i < kAcceptsPerWake && forker_fd >= 0; ++i) {
    static Incoming in;
    const AnyMessage& m = in.any;
    ssize_t n = channel_receive(forker_fd, &in, sizeof in, nullptr, 0, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n >= static_cast<ssize_t>(sizeof(MsgHeader)) && m.h.type == kMsgLog) {
      (void)monitor_forwarded_record(&forker_records, forker_pid, &in, static_cast<std::size_t>(n));
      continue;
    }
    if (n == static_cast<ssize_t>(sizeof(SessionStartedMsg)) && m.h.type == kMsgSessionStarted) {
      SessionStarted(m.started);
      continue;
    }
    if (n == static_cast<ssize_t>(sizeof(FilterKillMsg)) && m.h.type == kMsgFilterKill) {
      LogPrint(log_file, LV_ERROR,
               "the session forker was killed by the system-call filter: "
               "system call %d\n",
               m.kill.syscall);
      continue;
    }
    if (forker_starting && n > 0 && m.h.type == kMsgSign) {
      SignatureReply reply{{kMsgSignature}, 0, 0, {}};
      int size = monitor_signature(m.sign, static_cast<std::size_t>(n), &reply);
      (void)channel_send(forker_fd, &reply,
                         size > 0 ? static_cast<std::size_t>(size) : kSignatureReplyHead, nullptr,
                         0, MSG_DONTWAIT);
      continue;
    }
    if (forker_starting && n == static_cast<ssize_t>(sizeof(MsgHeader)) &&
        m.h.type == kMsgForkerReady) {
      forker_starting = false;
      LogPrint(log_file, LV_INFO, "a new session forker (pid %d) serves\n",
               static_cast<int>(forker_pid));
      Watch(Soc, Tag(kListening));
      continue;
    }
    if (forker_starting && n == static_cast<ssize_t>(sizeof(ForkerError)) &&
        m.h.type == kMsgForkerError) {
      LogPrint(log_file, LV_ERROR, "%.*s\n",
               static_cast<int>(strnlen(m.forker_error.text, sizeof m.forker_error.text)),
               m.forker_error.text);
      ForkerGone("could not start");
      return;
    }
    if (n > 0) continue;
    // Its end of the channel closed: it is gone, or going.
    ForkerGone("closed its channel");
    return;
  }
}

// The forker source's answer: a new forker, starting.
void SourceEvent() {
  ForkerMadeMsg m;
  int fd = -1;
  ssize_t n = channel_receive(source_fd, &m, sizeof m, &fd, 1, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n == 0 && forker_fd >= 0) {
    // Gone (only root or the system could end it) while a forker serves:
    // that one serves on, and its death will end the agent.
    LogPrint(log_file, LV_ERROR,
             "the forker source has ended: no session forker can be replaced from now on\n");
    Unwatch(source_fd);
    close(source_fd);
    source_fd = -1;
    return;
  }
  if (n != static_cast<ssize_t>(sizeof m) || m.h.type != kMsgForkerMade || m.pid <= 0 || fd < 0) {
    if (fd >= 0) close(fd);
    LogPrint(log_file, LV_ERROR, "no new session forker could be made: the agent stops\n");
    fflush(nullptr);
    _exit(kExitForkerLost);
  }
  forker_fd = fd;
  forker_pid = m.pid;
  forker_starting = true;
  forker_start_deadline = NowMs() + kForkerStartMs;
  Watch(forker_fd, Tag(kForker));
}

// The deadlines of the forker's side: a hand-over not taken in time, a
// new forker that does not start.
void CheckForker(int64_t now) {
  if (forker_fd < 0) return;
  if (forker_starting && now >= forker_start_deadline) {
    ForkerGone("did not start in time");
    return;
  }
  if ((handed_count > 0 || pending.s != nullptr) && now - progress_ms >= kHandoverMs)
    ForkerGone("took no connection for 1 s");
}

// Milliseconds the loop may sleep: until the nearest deadline, or none.
int WaitMillis(int64_t now) {
  int64_t at = NextLimit();
  auto nearer = [&at](int64_t t) {
    if (t != 0 && (at == 0 || t < at)) at = t;
  };
  if (forker_starting) nearer(forker_start_deadline);
  if (handed_count > 0 || pending.s != nullptr) nearer(progress_ms + kHandoverMs);
  if (at == 0) return -1;
  int64_t ms = at - now;
  return ms <= 0 ? 0 : static_cast<int>(ms < INT32_MAX ? ms : INT32_MAX);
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
  bool script = s->job == kMsgScript || s->job == kMsgScriptStream;
  int next = monitor_worker_done(s, whole ? &m : nullptr);
  if (next == kMonitorEnd) {
    EndSession(s);
    return;
  }
  // After a script the session's limit begins again, as its own does;
  // after any other request it runs on from where it was.
  if (s->pid > 0) StartLimit(s, script ? NowMs() : LimitStart(s));
}

}  // namespace

void MainLoop(int forker, pid_t pid, int source) {
  LogPrint(log_file, LV_TRACE, "MainLoop start\n");
  forker_fd = forker;
  forker_pid = pid;
  source_fd = source;
  InitSessionLimits(forker_pid);
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    LogPrint(log_file, LV_ERROR, "epoll error: %s\n", strerror(errno));
    _exit(kExitSeparation);
  }
  Watch(Soc, Tag(kListening));
  Watch(forker_fd, Tag(kForker));
  Watch(source_fd, Tag(kForkerSource));
  epoll_event events[kEventsPerWait];
  for (;;) {
    ActOnFlags();
    int64_t now = NowMs();
    CheckForker(now);
    CheckLimits(now);
    // One time-out, for the nearest deadline; none when there is none.
    int n = epoll_pwait(epoll_fd, events, kEventsPerWait, WaitMillis(now), WaitMask());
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
          ForkerEvent(events[i].events);
          break;
        case kForkerSource:
          SourceEvent();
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
