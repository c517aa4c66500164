#include "agent/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/access.h"
#include "agent/daemon.h"
#include "agent/lookup_child.h"
#include "common/address.h"
#include "common/globals.h"
#include "common/strings.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "session/session.h"

namespace {

constexpr int kBacklog = 128;
// Connections taken per wake-up before the loop looks at its flags again.
constexpr int kAcceptsPerWake = 64;

// Set by CloseSocket; the loop closes the sockets and ends the process.
volatile sig_atomic_t stop_requested = 0;

// The signals whose handlers set flags; blocked except inside the wait.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGALRM);
  sigaddset(&set, SIGCHLD);
  return set;
}

// The mask in force before InitSignal blocked the handled signals: what
// the wait lets through, and what a session process starts with.
sigset_t open_mask;

// Live session processes and their peers, for the limits. A slot with pid
// 0 is free; no allocation per connection.
struct SessionSlot {
  pid_t pid;
  in_addr_t peer;
};
SessionSlot sessions[kMaxSessionsLimit];
int session_count = 0;  // slots in use
int max_sessions = kDefaultMaxSessions;
int max_per_peer = kDefaultMaxPerPeer;

int SessionsOf(in_addr_t peer) {
  int n = 0;
  for (int i = 0, seen = 0; i < kMaxSessionsLimit && seen < session_count; ++i) {
    if (sessions[i].pid == 0) continue;
    ++seen;
    if (sessions[i].peer == peer) ++n;
  }
  return n;
}

void AddSession(pid_t pid, in_addr_t peer) {
  for (SessionSlot& s : sessions) {
    if (s.pid == 0) {
      s = {pid, peer};
      ++session_count;
      return;
    }
  }
}

void RemoveSession(pid_t pid) {
  for (SessionSlot& s : sessions) {
    if (s.pid == pid) {
      s = {0, 0};
      --session_count;
      return;
    }
  }
}

// Reaps every finished child without blocking and frees its slot.
void ReapChildren() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    LogPrint(log_file, LV_TRACE, "waitpid=%d\n", static_cast<int>(pid));
    RemoveSession(pid);
  }
}

// True when a connection from `peer` may have a session now; otherwise
// logs the refusal (limited in rate).
bool WithinLimits(in_addr_t peer, const char* name) {
  if (session_count >= max_sessions) {
    LogLimited(kRecTotalLimit, LV_ERROR, "refused %s: %d sessions running (limit -c %d)\n", name,
               session_count, max_sessions);
    return false;
  }
  int mine = SessionsOf(peer);
  if (mine >= max_per_peer) {
    LogLimited(kRecPeerLimit, LV_ERROR, "refused %s: %d sessions from this peer (limit -s %d)\n",
               name, mine, max_per_peer);
    return false;
  }
  return true;
}

// In the new session process: the listener's flags and blocked signals
// are not the session's. SIGINT and SIGTERM end it at once.
void EnterSession() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGALRM, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  sigprocmask(SIG_SETMASK, &open_mask, nullptr);
}

// Serves one accepted connection: the allow-list and the limits, then a
// session process.
void Serve(int fd, const sockaddr_in& peer) {
  char manager[kManagerNameSize];
  Acc = fd;
  LogPrint(log_file, LV_DEBUG, "[DEBUG] accep IP addresst:0x%x\n",
           static_cast<unsigned>(peer.sin_addr.s_addr));
  IpAddress from;
  if (address_from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, &from) != 0 ||
      address_name(from, manager) < 0)
    manager[0] = '\0';
  LogPrint(log_file, LV_DEBUG, "[DEBUG] accept:%s\n", manager);

  // Checked before fork, so a refused peer costs no process.
  if (allowed_managers.count > 0 && !IsAllowed(&allowed_managers, from)) {
    LogLimited(kRecNotAllowed, LV_ERROR, "refused %s: not an allowed manager (-a)\n", manager);
    close(Acc);
    Acc = 0;
    return;
  }
  if (!WithinLimits(peer.sin_addr.s_addr, manager)) {
    close(Acc);
    Acc = 0;
    return;
  }
  LogRefreshClock();
  pid_t pid = fork();
  if (pid < 0) {
    LogPrint(log_file, LV_DEBUG, "[DEBUG] Mainloop fork error\n");
    shutdown(Acc, SHUT_RDWR);
  } else if (pid == 0) {
    EnterSession();
    // Closed, but not overwritten: nothing in a session reads it, and the
    // write would copy its page for nothing.
    close(Soc);
    Agent(manager);
    LogPrint(log_file, LV_DEBUG, "[DEBUG] MainLoop:exit\n");
    shutdown(Acc, SHUT_RDWR);
    close(Acc);
    // Nothing is registered to run at exit, and every stream is flushed
    // per record or line: skip exit's teardown (a flush of stdout included,
    // a page of libc's data written), which a short session process would
    // pay for on every connection.
    _exit(0);
  } else {
    AddSession(pid, peer.sin_addr.s_addr);
  }
  close(Acc);
  Acc = 0;
}

// Any address at all answers the host check.
int AnyAddress(const char*, void*) { return 1; }

void InstallHandler(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sa.sa_mask = HandledSignals();
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// Closes the sockets and ends the listener, as asked by a signal.
[[noreturn]] void Shutdown() {
  LogPrint(log_file, LV_TRACE, "CloseSocket start\n");
  if (Soc > 0) {
    close(Soc);
    LogPrint(log_file, LV_DEBUG, "[DEBUG] close(Soc)\n");
    Soc = 0;
  }
  if (Acc > 0) {
    close(Acc);
    LogPrint(log_file, LV_DEBUG, "[DEBUG] close(Acc)\n");
    Acc = 0;
  }
  fflush(nullptr);
  _exit(0);
}

// Sets the handlers' flags for the handled signals that are pending.
void NotePendingSignals() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  if (sigismember(&pending, SIGCHLD) == 1) child_exited = 1;
  if (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
      sigismember(&pending, SIGALRM) == 1)
    stop_requested = 1;
}

// Does what the flags ask: ends the listener, or reaps.
void ActOnFlags() {
  if (stop_requested) Shutdown();
  if (child_exited) {
    child_exited = 0;
    ReapChildren();
  }
}

}  // namespace

int InitSocket(int port, uint32_t address) {
  LogPrint(log_file, LV_TRACE, "InitSocket start\n");
  char host[64];
  if (gethostname(host, sizeof host) != 0) {
    fprintf(stderr, "gethostname error: %s\n", strerror(errno));
    exit(1);
  }
  host[sizeof host - 1] = '\0';
  LogPrint(log_file, LV_DEBUG, "[DEBUG] gethostname:%s:OK\n", host);

  // The host's own name must resolve to an IPv4 address: a start-up check
  // of the name service.
  const char* args[] = {"ahostsv4", "--", host, nullptr};
  int rc = RunGetent(args, AnyAddress, nullptr);
  if (rc != 0) {
    // getent's 2 is the resolver's "not known".
    fprintf(stderr, "[DEBUG] gethostbyname error: hostname=%s,error=%s\n", host,
            rc == 2  ? gai_strerror(EAI_NONAME)
            : rc < 0 ? strerror(errno)
                     : "name service failure");
    exit(2);
  }
  LogPrint(log_file, LV_DEBUG, "[DEBUG] gethostbyname:OK\n");

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "socket error:%s\n", strerror(errno));
    exit(3);
  }
  Soc = fd;
  LogPrint(log_file, LV_DEBUG, "[DEBUG] socket:OK\n");

  int one = 1;
  if (setsockopt(Soc, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    int e = errno;
    perror("setsockopt");
    fprintf(stderr, "setsockopt error: %s\n", strerror(e));
    exit(4);
  }
  LogPrint(log_file, LV_DEBUG, "[DEBUG] setsockopt:OK\n");

  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  addr.sin_addr.s_addr = htonl(address);
  if (bind(Soc, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "bind error: %s\n", strerror(errno));
    exit(5);
  }
  LogPrint(log_file, LV_DEBUG, "[DEBUG] bind:OK\n");
  LogPrint(log_file, LV_TRACE, "Socket initialize complete\n");
  return 0;
}

int InitSignal() {
  LogPrint(log_file, LV_TRACE, "InitSignal start\n");
  // Blocked from here on; MainLoop's wait is the one place they arrive.
  sigset_t handled = HandledSignals();
  sigprocmask(SIG_BLOCK, &handled, &open_mask);
  InstallHandler(SIGINT, CloseSocket);
  InstallHandler(SIGTERM, CloseSocket);
  InstallHandler(SIGALRM, CloseSocket);
  InstallHandler(SIGCHLD, WaitChild);
  LogPrint(log_file, LV_TRACE, "Signal handler initialize complete\n");
  return 0;
}

void CloseSocket(int) { stop_requested = 1; }

void WaitChild(int) { child_exited = 1; }

void SetSessionLimits(int total, int per_peer) {
  max_sessions = total;
  max_per_peer = per_peer;
}

int MainLoop() {
  LogPrint(log_file, LV_TRACE, "MainLoop start\n");
  if (listen(Soc, kBacklog) != 0) {
    LogPrint(log_file, LV_ERROR, "Listen:%s\n", strerror(errno));
    return 0;
  }
  LogPrint(log_file, LV_DEBUG, "[DEBUG] listen:OK\n");
  // Several connections are taken per wake-up; the last accept finds none.
  int flags = fcntl(Soc, F_GETFL);
  if (flags >= 0) (void)fcntl(Soc, F_SETFL, flags | O_NONBLOCK);
  ReportReady();

  sigset_t wait_mask = open_mask;
  sigset_t handled = HandledSignals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&handled, sig) == 1) sigdelset(&wait_mask, sig);
  }
  for (;;) {
    ActOnFlags();
    // No time-out: an idle listener sleeps until a connection or a signal.
    pollfd p = {Soc, POLLIN, 0};
    int ready = ppoll(&p, 1, nullptr, &wait_mask);
    if (ready < 0) {
      if (errno != EINTR) LogPrint(log_file, LV_ERROR, "select error: %s\n", strerror(errno));
      continue;
    }
    // ppoll lets a signal in only when it would sleep: while connections
    // keep coming, the signals stay pending, and a listener that waited
    // for its handlers would neither reap nor stop.
    NotePendingSignals();
    ActOnFlags();
    if ((p.revents & POLLIN) == 0) continue;
    for (int i = 0; i < kAcceptsPerWake && !stop_requested; ++i) {
      sockaddr_in peer;
      socklen_t len = sizeof peer;
      int fd = accept4(Soc, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
          LogPrint(log_file, LV_ERROR, "accept error: %s\n", strerror(errno));
        break;
      }
      // Each reply is one small write: Nagle would hold a TLS 1.2 greeting
      // back until the manager's delayed ACK, some 40 ms.
      const int on = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Serve(fd, peer);
    }
  }
}
