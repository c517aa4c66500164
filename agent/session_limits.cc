#include "agent/session_limits.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "agent/session_table.h"
#include "agent/user.h"
#include "common/test_hooks.h"
#include "log/log.h"
#include "protocol/limits.h"

namespace {

// Past its limit a session gets this long to end by its own alarm.
constexpr int64_t kLimitGraceMs = 1000;

// Beside the slots, zero at start: no page of it is read from the program
// file.
int64_t limit_from[kMaxSessionsLimit];
int64_t limit_ms = int64_t{kSessionSeconds} * 1000;
long sandbox_uid = -1;
// The nearest moment a limit may pass (0: none known); may be early.
int64_t next_check = 0;

void Note(int64_t at) {
  if (next_check == 0 || at < next_check) next_check = at;
}

}  // namespace

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void InitSessionLimits(pid_t forker_pid) {
  limit_ms =
      int64_t{LimitSeconds("AGENT_TEST_SESSION_SECONDS", static_cast<int>(kSessionSeconds))} * 1000;
  sandbox_uid = ProcessUid(forker_pid);
}

void StartLimit(const MonitorSession* s, int64_t from_ms) {
  limit_from[SlotIndex(s)] = from_ms;
  Note(from_ms + limit_ms + kLimitGraceMs);
}

int64_t LimitStart(const MonitorSession* s) { return limit_from[SlotIndex(s)]; }

// The pidfd is taken first and the session's channel checked after: a
// channel still open means the process the pidfd names is the session,
// never a process that reused its pid.
void KillSession(const MonitorSession* s) {
  if (s->pid <= 0 || s->gone) return;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, s->pid, 0));
  if (pidfd < 0) return;
  pollfd p{s->channel, 0, 0};
  bool open = poll(&p, 1, 0) == 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
  if (open && ProcessUid(s->pid) == sandbox_uid)
    (void)syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  close(pidfd);
}

void CheckLimits(int64_t now) {
  if (next_check == 0 || now < next_check) return;
  next_check = 0;
  for (int i = 0, seen = 0, count = SessionCount(); i < kMaxSessionsLimit && seen < count; ++i) {
    MonitorSession* s = SlotAt(i);
    if (s->channel < 0) continue;
    ++seen;
    if (s->gone || s->worker != 0 || s->pid <= 0) continue;
    int64_t at = limit_from[i] + limit_ms + kLimitGraceMs;
    if (now < at) {
      Note(at);
      continue;
    }
    LogPrint(log_file, LV_ERROR, "session %d of manager(%s) outran its limit of %d s: killed\n",
             static_cast<int>(s->pid), s->manager, static_cast<int>(limit_ms / 1000));
    KillSession(s);
    // Its channel's end frees the slot; no second kill meanwhile.
    limit_from[i] = INT64_MAX / 2;
  }
}

int64_t NextLimit() { return next_check; }
