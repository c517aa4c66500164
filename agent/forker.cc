#include "agent/forker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/socket.h"
#include "agent/startup.h"
#include "channel/channel.h"
#include "channel/messages.h"
#include "common/globals.h"
#include "common/io.h"
#include "common/process_title.h"
#include "common/session_data.h"
#include "common/strings.h"
#include "log/log.h"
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
    LogRefreshClock();
    pid_t pid = fork();
    if (pid == 0) RunSession(control, h, fds[0], fds[1]);
    if (pid < 0) LogPrint(log_file, LV_ERROR, "fork error: %s\n", strerror(errno));
    close(fds[0]);
    close(fds[1]);
  }
}

// Ends a forker that cannot serve, its reason going to the listener, which
// says it where the agent's start-up messages go.
[[noreturn]] void FailStart(int control, int status, const char* what, const char* why) {
  ForkerError e{};
  e.h.type = kMsgForkerError;
  e.status = status;
  snprintf(e.text, sizeof e.text, "agent: %s%s", what, why);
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
  // The listening socket is the listener's alone.
  int keep[] = {control, log_file != nullptr ? fileno(log_file) : -1};
  close_descriptors_except(keep);

  // A detached agent's sessions write nowhere (the starting process that
  // reads the daemon's messages is gone once it serves).
  if (detached) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  char err[512];
  if (tls_server_enabled()) {
    int rc = tls_server_use_signer(SignOverChannel, err);
    if (rc < 0) FailStart(control, kExitTls, "", err);
    if (rc > 0) LogPrint(log_file, LV_ERROR, "warning: %s\n", err);
    // The warm-up's signatures come from the listener, as a session's do.
    UseChannelForSignatures(control);
    tls_server_warm_up();
    UseChannelForSignatures(-1);
  }
  // A system log out of reach is said by the log itself; sessions then
  // drop their system-log records.
  (void)LogPrepareSandbox();
  if (DropPrivileges(id, err) != 0) FailStart(control, kExitSeparation, "sessions: ", err);
  if (InstallFilter() != 0)
    FailStart(control, kExitSeparation,
              "sessions: cannot install the system-call filter: ", strerror(errno));
  SetFilterReport(control);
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
  AnyMessage any;
  ssize_t n;
  // The forker's warm-up handshake asks for its signatures meanwhile.
  while ((n = channel_receive(control, &any, sizeof any)) > 0 && any.h.type == kMsgSign) {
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

int HandOff(int control, int connection, int channel, const char* manager, bool registered) {
  HandoffMsg h{};
  h.h.type = kMsgHandoff;
  h.registered = registered ? 1 : 0;
  snprintf(h.manager, sizeof h.manager, "%s", manager);
  int fds[] = {connection, channel};
  return channel_send(control, &h, sizeof h, fds, 2);
}
