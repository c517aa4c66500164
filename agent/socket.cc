#include "agent/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/lookup_child.h"
#include "common/globals.h"
#include "log/log.h"

namespace {

// Any address at all answers the host check.
int AnyAddress(const char*, void*) { return 1; }

bool IsUnspecified6(const IpAddress& a) {
  static constexpr uint8_t kZero[16] = {};
  return a.family == AF_INET6 && memcmp(a.bytes, kZero, sizeof kZero) == 0;
}

// Why the host's own name did not resolve at the start ("" when it did).
char host_name_problem[160] = "";

}  // namespace

const char* HostNameProblem() { return host_name_problem[0] != '\0' ? host_name_problem : nullptr; }

int InitSocket(int port, const IpAddress& address) {
  LogPrint(log_file, LV_TRACE, "InitSocket start\n");
  char host[64];
  if (gethostname(host, sizeof host) != 0) {
    fprintf(stderr, "gethostname error: %s\n", strerror(errno));
    exit(1);
  }
  host[sizeof host - 1] = '\0';
  LogPrint(log_file, LV_DEBUG, "[DEBUG] gethostname:%s:OK\n", host);

  // The host's own name must resolve: a start-up check of the name
  // service, for an address of the family the agent listens on.
  const char* args[] = {address.family == AF_INET6 ? "ahosts" : "ahostsv4", "--", host, nullptr};
  int rc = RunGetent(args, AnyAddress, nullptr);
  if (rc != 0) {
    // getent's 2 is the resolver's "not known". Nothing the agent does
    // needs its own name: a container without it in its hosts file still
    // serves, with a warning in the log once there is one.
    snprintf(host_name_problem, sizeof host_name_problem, "hostname=%s,error=%s", host,
             rc == 2  ? gai_strerror(EAI_NONAME)
             : rc < 0 ? strerror(errno)
                      : "name service failure");
    fprintf(stderr, "[DEBUG] gethostbyname error: %s\n", host_name_problem);
  } else {
    LogPrint(log_file, LV_DEBUG, "[DEBUG] gethostbyname:OK\n");
  }

  IpAddress any4;
  any4.family = AF_INET;  // all zero: INADDR_ANY
  const IpAddress& bind_to = address.family == 0 ? any4 : address;
  int fd = socket(bind_to.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (bind_to.family == AF_INET6) {
    // "::" takes IPv4 peers too, whatever the system's default; any other
    // IPv6 address can only be reached over IPv6.
    int v6only = IsUnspecified6(bind_to) ? 0 : 1;
    if (setsockopt(Soc, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      fprintf(stderr, "setsockopt error: %s\n", strerror(errno));
      exit(4);
    }
  }
  LogPrint(log_file, LV_DEBUG, "[DEBUG] setsockopt:OK\n");

  SockAddr addr;
  socklen_t len = address_sockaddr(bind_to, port, &addr);
  if (bind(Soc, &addr.sa, len) != 0) {
    fprintf(stderr, "bind error: %s\n", strerror(errno));
    exit(5);
  }
  LogPrint(log_file, LV_DEBUG, "[DEBUG] bind:OK\n");
  LogPrint(log_file, LV_TRACE, "Socket initialize complete\n");
  return 0;
}

int ListenSocket() {
  // A port that cannot take connections is a failed start, reported to a
  // daemon's caller like a failed bind.
  if (listen(Soc, kBacklog) != 0) {
    fprintf(stderr, "listen error: %s\n", strerror(errno));
    LogPrint(log_file, LV_ERROR, "Listen:%s\n", strerror(errno));
    exit(5);
  }
  LogPrint(log_file, LV_DEBUG, "[DEBUG] listen:OK\n");
  // Several connections are taken per wake-up; the last accept finds none.
  int flags = fcntl(Soc, F_GETFL);
  if (flags >= 0) (void)fcntl(Soc, F_SETFL, flags | O_NONBLOCK);
  return 0;
}
