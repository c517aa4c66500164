#include "agentctl/resolve.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "agentctl/interrupt.h"
#include "common/strings.h"

namespace {

// Runs on a resolver thread: only wakes the loop.
void notify(sigval v) {
  uint64_t one = 1;
  if (write(v.sival_int, &one, sizeof one) < 0) {
    // The counter is full: the loop is awake anyway.
  }
}

void gai_reason(int rc, std::span<char> err) {
  snprintf(err.data(), err.size(), "resolve: %s",
           rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
}

}  // namespace

UniqueFd lookup_notifier() { return UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

int lookup_start(Lookup* l, const char* name, int family, int notify_fd, std::span<char> err) {
  *l = Lookup{};
  if (copy_string(l->name, name) != 0) {
    snprintf(err.data(), err.size(), "resolve: name too long");
    return -1;
  }
  // No AI_ADDRCONFIG: on a host whose only addresses are loopback it
  // would hide every address, loopback ones included.
  l->hints.ai_family = family;
  l->hints.ai_socktype = SOCK_STREAM;
  l->cb.ar_name = l->name;
  l->cb.ar_request = &l->hints;
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = notify;
  sev.sigev_value.sival_int = notify_fd;
  gaicb* list[1] = {&l->cb};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev);
  if (rc != 0) {
    gai_reason(rc, err);
    return -1;
  }
  return 0;
}

int lookup_result(Lookup* l, int port, SockAddr* out, std::span<char> err) {
  int rc = gai_error(&l->cb);
  if (rc == EAI_INPROGRESS) return 0;
  addrinfo* res = l->cb.ar_result;
  l->cb.ar_result = nullptr;
  IpAddress a;
  if (rc != 0 || res == nullptr || address_from_sockaddr(res->ai_addr, res->ai_addrlen, &a) != 0) {
    if (res != nullptr) freeaddrinfo(res);
    gai_reason(rc != 0 ? rc : EAI_NONAME, err);
    return -1;
  }
  freeaddrinfo(res);
  address_sockaddr(a, port, out);
  return 1;
}

int lookup_cancel(Lookup* l) {
  int rc = gai_cancel(&l->cb);
  if (rc == EAI_NOTCANCELED) return -1;
  if (l->cb.ar_result != nullptr) freeaddrinfo(l->cb.ar_result);
  l->cb.ar_result = nullptr;
  return 0;
}

void lookup_drain(int notify_fd) {
  uint64_t n;
  while (read(notify_fd, &n, sizeof n) > 0) {
  }
}

int literal_address(const char* host, int port, int family, SockAddr* out, std::span<char> err) {
  IpAddress a;
  if (address_parse(host, &a) != 0) return 0;
  address_unmap(&a);
  if (family != AF_UNSPEC && a.family != family) {
    snprintf(err.data(), err.size(), "--source is an %s address, the agent's an %s one",
             family == AF_INET ? "IPv4" : "IPv6", a.family == AF_INET ? "IPv4" : "IPv6");
    return -1;
  }
  address_sockaddr(a, port, out);
  return 1;
}

int resolve_host(const char* host, int port, int family, int timeout_ms, SockAddr* out,
                 std::span<char> err) {
  int literal = literal_address(host, port, family, out, err);
  if (literal != 0) return literal > 0 ? 0 : -1;
  // One notifier for the process, never closed: the resolver's thread
  // writes to it after the result is already readable, so a notifier
  // closed on the result could by then be the agent's socket, and the
  // write would land in the session's first bytes.
  static UniqueFd notifier = lookup_notifier();
  if (!notifier.ok()) {
    snprintf(err.data(), err.size(), "resolve: %s", strerror(errno));
    return -1;
  }
  // The resolver may keep the lookup past our patience: then it is left to it.
  auto l = std::make_unique<Lookup>();
  if (lookup_start(l.get(), host, family, notifier.get(), err) != 0) return -1;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  sigset_t saved;
  block_interrupts(&saved);
  int rc = 0;
  for (;;) {
    rc = lookup_result(l.get(), port, out, err);
    if (rc != 0 || interrupt_signal != 0) break;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeout_ms) break;
    int64_t left = timeout_ms - spent;
    timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    pollfd p{notifier.get(), POLLIN, 0};
    if (ppoll(&p, 1, &wait, &saved) > 0) lookup_drain(notifier.get());
  }
  restore_interrupts(&saved);
  if (rc > 0) return 0;
  if (rc == 0) {
    if (interrupt_signal != 0)
      snprintf(err.data(), err.size(), "resolve: interrupted");
    else
      snprintf(err.data(), err.size(), "resolve: timed out after %g s",
               static_cast<double>(timeout_ms) / 1000.0);
    // A lookup the resolver still holds keeps its memory.
    if (lookup_cancel(l.get()) != 0) (void)l.release();
  }
  return -1;
}
