#include "agentctl/resolve.h"

#include <arpa/inet.h>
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

int lookup_start(Lookup* l, const char* name, int notify_fd, std::span<char> err) {
  *l = Lookup{};
  if (copy_string(l->name, name) != 0) {
    snprintf(err.data(), err.size(), "resolve: name too long");
    return -1;
  }
  l->hints.ai_family = AF_INET;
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

int lookup_result(Lookup* l, int port, sockaddr_in* out, std::span<char> err) {
  int rc = gai_error(&l->cb);
  if (rc == EAI_INPROGRESS) return 0;
  addrinfo* res = l->cb.ar_result;
  l->cb.ar_result = nullptr;
  if (rc != 0 || res == nullptr) {
    if (res != nullptr) freeaddrinfo(res);
    gai_reason(rc != 0 ? rc : EAI_NONAME, err);
    return -1;
  }
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  out->sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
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

int resolve_host(const char* host, int port, int timeout_ms, sockaddr_in* out,
                 std::span<char> err) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;
  UniqueFd notifier = lookup_notifier();
  if (!notifier.ok()) {
    snprintf(err.data(), err.size(), "resolve: %s", strerror(errno));
    return -1;
  }
  // The resolver may keep the lookup past our patience: then it is left to it.
  auto l = std::make_unique<Lookup>();
  if (lookup_start(l.get(), host, notifier.get(), err) != 0) return -1;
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
    // A lookup the resolver still holds keeps its memory and its notifier:
    // a closed descriptor's number could be a socket by the time it writes.
    if (lookup_cancel(l.get()) != 0) {
      (void)l.release();
      (void)notifier.release();
    }
  }
  return -1;
}
