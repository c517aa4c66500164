#include "agent/forker.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agent/socket.h"
#include "agent/startup.h"
#include "channel/channel.h"
#include "channel/messages.h"
#include "common/globals.h"
#include "common/io.h"
#include "common/process_title.h"
#include "common/session_data.h"
#include "common/strings.h"
#include "log/forward.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "monitor/monitor.h"
#include "sandbox/filter.h"
#include "session/requests.h"
#include "session/session.h"
#include "transport/tls_server.h"

namespace {

volatile sig_atomic_t sessions_ended = 0;

void NoteSessionEnded(int) { sessions_ended = 1; }

// The session processes write this page anyway (common/session_data.h).
SESSION_WRITTEN Session session;

// In the new session process: the forker's channel and signals are not
// the session's, and it may never start a process of its own.
[[noreturn]] void RunSession(int control, const HandoffMsg& h, int connection, int channel) {
  set_process_title("session %.*s", static_cast<int>(strnlen(h.manager, sizeof h.manager)),
                    h.manager);
  close(control);
  // Its records travel on its own channel, where the kernel names it.
  LogForwardTo(channel, kMsgLog);
  SetFilterReport(channel);
  UseChannelForSignatures(channel);
  for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGCHLD, SIGHUP}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (ForbidForking() != 0) _exit(0);
  session.Acc = connection;
  session.channel = channel;
  session.manager_active = h.registered == 1 ? 1 : 0;
  (void)copy_string(session.manager,
                    std::string_view(h.manager, strnlen(h.manager, sizeof h.manager)));
  Agent(&session);
  LogPrint(log_file, LV_DEBUG, "[DEBUG] MainLoop:exit\n");
  LogForwardFlush();
  shutdown(connection, SHUT_RDWR);
  close(connection);
  // Nothing is registered to run at exit, and every stream is flushed
  // per record or line: skip exit's teardown, which a short session
  // process would pay for on every connection.
  _exit(0);
}

void Reap() {
  sessions_ended = 0;
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// The forker's life after its sandbox is up: a connection in, a session out.
[[noreturn]] void Serve(int control) {
  sigset_t chld, wait_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &wait_mask);
  sigdelset(&wait_mask, SIGCHLD);
  for (;;) {
    if (sessions_ended) Reap();
    LogForwardFlush();
    pollfd p = {control, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &wait_mask) < 0) continue;
    HandoffMsg h;
    int fds[2];
    ssize_t n = channel_receive(control, &h, sizeof h, fds, 2, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // The listener is gone: the sessions end by themselves as their
    // channels close.
    if (n <= 0) _exit(0);
    if (n != static_cast<ssize_t>(sizeof h) || h.h.type != kMsgHandoff || fds[0] < 0 ||
        fds[1] < 0) {
      for (int fd : fds)
        if (fd >= 0) close(fd);
      continue;
    }
    pid_t pid = fork();
    if (pid == 0) RunSession(control, h, fds[0], fds[1]);
    if (pid < 0) LogLimited(kRecNoResources, LV_ERROR, "fork error: %s\n", strerror(errno));
    close(fds[0]);
    close(fds[1]);
    // Every hand-over is answered: the listener learns the session's pid
    // (its limits are enforced from there) and that this forker still
    // takes connections.
    SessionStartedMsg started{{kMsgSessionStarted}, h.slot, h.serial, pid > 0 ? pid : 0};
    if (channel_send(control, &started, sizeof started) != 0 && errno == EPIPE) _exit(0);
  }
}

// Ends a forker that cannot serve, its reason going to the listener, which
// says it where the agent's start-up messages go.
[[noreturn]] void FailStart(int control, int status, const char* what, const char* why) {
  ForkerError e{};
  e.h.type = kMsgForkerError;
  e.status = status;
  snprintf(e.text, sizeof e.text, "agent: %s%s", what, why);
  LogForwardFlush();
  (void)channel_send(control, &e, sizeof e);
  _exit(status);
}

[[noreturn]] void ForkerMain(int control, const SandboxIdentity& id, bool detached) {
  set_process_title(id.change ? "forker [sandbox]" : "forker");
  // The forker ends when the listener does, never by a signal meant for it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = NoteSessionEnded;
  sigaction(SIGCHLD, &sa, nullptr);
  (void)detached;
  // Nothing of root's but the channel: not the listening socket, not the
  // log, and not the listener's standard streams (a journal's socket, a
  // terminal), which a session could shut down or write into. Its records,
  // and its sessions', go to the listener over the channel.
  LogForwardTo(control, kMsgLog);
  if (log_file != nullptr) {
    fclose(log_file);
    log_file = nullptr;
  }
  int keep[] = {control};
  close_descriptors_except(keep);
  int null = open("/dev/null", O_RDWR);
  if (null < 0) FailStart(control, kExitSeparation, "sessions: /dev/null: ", strerror(errno));
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (null != fd) dup2(null, fd);
  if (null > STDERR_FILENO) close(null);
  // What the C library loads at the first use of local time (the zone's
  // file) it loads now: the sandbox forbids the open later.
  tzset();
  time_t now = time(nullptr);
  struct tm local;
  (void)localtime_r(&now, &local);
  char err[512];
  if (tls_server_enabled()) {
    int rc = tls_server_use_signer(SignOverChannel, err);
    if (rc < 0) FailStart(control, kExitTls, "", err);
    if (rc > 0) LogPrint(log_file, LV_ERROR, "warning: %s\n", err);
    // The warm-up's signatures come from the listener, as a session's do.
    UseChannelForSignatures(control);
    tls_server_warm_up();
    UseChannelForSignatures(-1);
    if (!tls_server_warmed())
      LogPrint(log_file, LV_DEBUG, "[DEBUG] TLS warm-up handshake failed: sessions start cold\n");
  }
  if (DropPrivileges(id, err) != 0) FailStart(control, kExitSeparation, "sessions: ", err);
  if (InstallFilter() != 0)
    FailStart(control, kExitSeparation,
              "sessions: cannot install the system-call filter: ", strerror(errno));
  SetFilterReport(control);
  LogForwardFlush();
  MsgHeader ready{kMsgForkerReady};
  if (channel_send(control, &ready, sizeof ready) != 0) _exit(0);
  Serve(control);
}

}  // namespace

int StartForker(const SandboxIdentity& id, bool detached, pid_t* pid) {
  int fds[2];
  if (channel_pair(fds) != 0) {
    fprintf(stderr, "agent: cannot start the session forker: %s\n", strerror(errno));
    return -1;
  }
  fflush(nullptr);  // nothing buffered may be written twice
  *pid = fork();
  if (*pid < 0) {
    fprintf(stderr, "agent: cannot start the session forker: %s\n", strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (*pid == 0) {
    close(fds[0]);
    ForkerMain(fds[1], id, detached);
  }
  close(fds[1]);
  return fds[0];
}

int AwaitForker(int control, pid_t pid) {
  static RecordBudget records;
  // A record may be longer than any other message.
  static union {
    AnyMessage any;
    ForwardedRecords records;
  } in;
  const AnyMessage& any = in.any;
  ssize_t n;
  // The forker's warm-up handshake asks for its signatures meanwhile, and
  // it sends its records.
  while ((n = channel_receive(control, &in, sizeof in)) > 0 &&
         (any.h.type == kMsgSign || any.h.type == kMsgLog)) {
    if (any.h.type == kMsgLog) {
      (void)monitor_forwarded_record(&records, pid, &in, static_cast<std::size_t>(n));
      continue;
    }
    SignatureReply reply{{kMsgSignature}, 0, 0, {}};
    int size = monitor_signature(any.sign, static_cast<std::size_t>(n), &reply);
    if (channel_send(control, &reply,
                     size > 0 ? static_cast<std::size_t>(size) : kSignatureReplyHead) != 0)
      break;
  }
  if (n == static_cast<ssize_t>(sizeof(MsgHeader)) && any.h.type == kMsgForkerReady) return 0;
  const ForkerError& m = any.forker_error;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof m) && m.h.type == kMsgForkerError) {
    fprintf(stderr, "%.*s\n", static_cast<int>(strnlen(m.text, sizeof m.text)), m.text);
    return m.status > 0 && m.status < 256 ? m.status : kExitSeparation;
  }
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "agent: the session forker was killed by signal %d\n", WTERMSIG(status));
  } else {
    fprintf(stderr, "agent: the session forker ended at its start (status %d)\n",
            WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return kExitSeparation;
}

int HandOff(int control, const Handover& what) {
  HandoffMsg h{};
  h.h.type = kMsgHandoff;
  h.registered = what.registered ? 1 : 0;
  h.slot = what.slot;
  h.serial = what.serial;
  snprintf(h.manager, sizeof h.manager, "%s", what.manager);
  int fds[] = {what.connection, what.channel};
  return channel_send(control, &h, sizeof h, fds, 2, MSG_DONTWAIT);
}

namespace {

// The forker source's life: a forker made for each request, its channel
// sent back. It holds what the first forker was forked with and nothing
// the listener took on later (the key, sessions' channels, the registry).
[[noreturn]] void SourceMain(int requests, const SandboxIdentity& id, bool detached) {
  // Nothing to serve once the listener is gone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  set_process_title("forker source");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_IGN);
  int keep[] = {requests, log_file != nullptr ? fileno(log_file) : -1};
  close_descriptors_except(keep);
  for (;;) {
    MsgHeader want;
    ssize_t n = channel_receive(requests, &want, sizeof want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    if (n != static_cast<ssize_t>(sizeof want) || want.type != kMsgForkerWanted) continue;
    ForkerMadeMsg made{{kMsgForkerMade}, 0};
    int fds[2];
    if (channel_pair(fds) != 0) {
      (void)channel_send(requests, &made, sizeof made);
      continue;
    }
    fflush(nullptr);
    // A sibling, not a child: the listener reaps it and hears of its end
    // as it does of the first forker's.
    long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) {
      close(requests);
      close(fds[0]);
      prctl(PR_SET_PDEATHSIG, 0);
      ForkerMain(fds[1], id, detached);
    }
    close(fds[1]);
    made.pid = pid > 0 ? static_cast<int32_t>(pid) : 0;
    int rc = channel_send(requests, &made, sizeof made, pid > 0 ? fds : nullptr, pid > 0 ? 1 : 0);
    close(fds[0]);
    if (rc != 0 && errno == EPIPE) _exit(0);
  }
}

}  // namespace

int StartForkerSource(const SandboxIdentity& id, bool detached, pid_t* pid) {
  int fds[2];
  if (channel_pair(fds) != 0) return -1;
  fflush(nullptr);
  *pid = fork();
  if (*pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (*pid == 0) {
    close(fds[0]);
    SourceMain(fds[1], id, detached);
  }
  close(fds[1]);
  return fds[0];
}
