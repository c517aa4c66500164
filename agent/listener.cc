#include "agent/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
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
#include "agent/lookup_child.h"
#include "common/globals.h"
#include "common/strings.h"
#include "log/log.h"
#include "session/session.h"

namespace {

constexpr int kBacklog = 128;
constexpr int kPassMillis = 100;  // each wait for a connection lasts 0.1 s at most

// Reaps every finished child without blocking. From the SIGCHLD handler the
// status is kept for the script runner and the wait's result is traced even
// when nothing was reaped.
void ReapChildren(bool from_handler) {
  bool reaped = false;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      reaped = true;
      if (from_handler) {
        child_status = status;
        LogPrint(log_file, LV_TRACE, "waitpid=%d\n", static_cast<int>(pid));
      } else {
        LogPrint(log_file, LV_DEBUG, "[DEBUG] main loop wait pid=%d\n", static_cast<int>(pid));
      }
      continue;
    }
    if (from_handler && !reaped)
      LogPrint(log_file, LV_TRACE, "waitpid=%d\n", static_cast<int>(pid));
    return;
  }
}

struct HostCheck {
  int rc;     // getaddrinfo's result
  int error;  // errno, for EAI_SYSTEM
};

void ResolveHost(void* result, const void* arg) {
  auto* check = static_cast<HostCheck*>(result);
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  check->rc = getaddrinfo(static_cast<const char*>(arg), nullptr, &hints, &found);
  check->error = errno;
  if (found) freeaddrinfo(found);
}

void InstallHandler(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // The other handled signals wait while one handler runs, so CloseSocket
  // and WaitChild never interrupt each other.
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGALRM);
  sigaddset(&sa.sa_mask, SIGCHLD);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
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

  // The host's own name must resolve: a start-up check of the name service.
  HostCheck check;
  RunLookup(ResolveHost, host, &check, sizeof check);
  if (check.rc != 0) {
    fprintf(stderr, "[DEBUG] gethostbyname error: hostname=%s,error=%s\n", host,
            check.rc == EAI_SYSTEM ? strerror(check.error) : gai_strerror(check.rc));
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
  InstallHandler(SIGINT, CloseSocket);
  InstallHandler(SIGTERM, CloseSocket);
  InstallHandler(SIGALRM, CloseSocket);
  InstallHandler(SIGCHLD, WaitChild);
  LogPrint(log_file, LV_TRACE, "Signal handler initialize complete\n");
  return 0;
}

void CloseSocket(int) {
  // Runs as a handler: LogPrint blocks these signals while it writes, so it
  // is never re-entered, and _exit does no stdio work that the interrupted
  // flow might be in the middle of. Every stream we write is flushed per
  // record or line, so nothing is lost by skipping exit's flush.
  LogPrint(log_file, LV_TRACE, "CloseSocket start\n");
  if (Soc != 0) {
    close(Soc);
    LogPrint(log_file, LV_DEBUG, "[DEBUG] close(Soc)\n");
    Soc = 0;
  }
  if (Acc != 0) {
    close(Acc);
    LogPrint(log_file, LV_DEBUG, "[DEBUG] close(Acc)\n");
    Acc = 0;
  }
  _exit(0);
}

void WaitChild(int) {
  int saved_errno = errno;
  ReapChildren(true);
  child_exited = 1;
  errno = saved_errno;
}

int MainLoop() {
  LogPrint(log_file, LV_TRACE, "MainLoop start\n");
  if (listen(Soc, kBacklog) != 0) {
    LogPrint(log_file, LV_ERROR, "Listen:%s\n", strerror(errno));
    return 0;
  }
  LogPrint(log_file, LV_DEBUG, "[DEBUG] listen:OK\n");

  char manager[kManagerNameSize];
  for (;;) {
    pollfd p = {Soc, POLLIN, 0};
    int ready = poll(&p, 1, kPassMillis);
    if (ready < 0 && errno != EINTR) {
      LogPrint(log_file, LV_ERROR, "select error: %s\n", strerror(errno));
    }
    if (ready > 0 && (p.revents & POLLIN)) {
      sockaddr_in peer;
      socklen_t len = sizeof peer;
      int fd = accept4(Soc, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EINTR) LogPrint(log_file, LV_ERROR, "accept error: %s\n", strerror(errno));
        continue;
      }
      Acc = fd;
      LogPrint(log_file, LV_DEBUG, "[DEBUG] accep IP addresst:0x%x\n",
               static_cast<unsigned>(peer.sin_addr.s_addr));
      if (inet_ntop(AF_INET, &peer.sin_addr, manager, sizeof manager) == nullptr) manager[0] = '\0';
      LogPrint(log_file, LV_DEBUG, "[DEBUG] accept:%s\n", manager);

      // Checked before fork, so a refused peer costs no process.
      bool allowed =
          allowed_managers.count == 0 || IsAllowed(&allowed_managers, ntohl(peer.sin_addr.s_addr));
      pid_t pid = allowed ? fork() : -1;
      if (!allowed) {
        LogRefusedPeer(manager);
        close(Acc);
      } else if (pid < 0) {
        LogPrint(log_file, LV_DEBUG, "[DEBUG] Mainloop fork error\n");
        shutdown(Acc, SHUT_RDWR);
        close(Acc);
      } else if (pid == 0) {
        close(Soc);
        Soc = -1;
        Agent(manager);
        LogPrint(log_file, LV_DEBUG, "[DEBUG] MainLoop:exit\n");
        shutdown(Acc, SHUT_RDWR);
        close(Acc);
        // Nothing is registered to run at exit, and every stream is flushed
        // per record or line: skip exit's teardown, which a short session
        // process would pay for on every connection.
        fflush(stdout);
        _exit(0);
      } else {
        close(Acc);
      }
      Acc = 0;
    }
    ReapChildren(false);
  }
}
