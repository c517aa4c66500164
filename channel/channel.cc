/*
 * Moves whole messages over AF_UNIX SOCK_SEQPACKET sockets with sendmsg and recvmsg. Each message
 * may carry up to kMaxFds descriptors as SCM_RIGHTS. Once channel_pass_credentials is set on the
 * receiving socket, it may also carry the sender's pid as SCM_CREDENTIALS. channel_send_within
 * repeats a non-blocking channel_send between polls until a monotonic deadline, and
 * channel_receive is channel_receive_from without a sender. Receipt is all or nothing: a cut
 * message, or more descriptors than the caller asked for, closes what arrived and fails with
 * EMSGSIZE.
 */
#include "channel/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Descriptors one message may carry: a handoff's two, with room to spare.
constexpr int kMaxFds = 4;

// Closes each non-negative entry and marks every entry -1, so the array holds no number that a
// later close could close twice.
void CloseAll(int* fds, int n) {
  for (int i = 0; i < n; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

}  // namespace

int channel_pass_credentials(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
}

int channel_pair(int fds[2]) { return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds); }

int channel_send(int fd, const void* msg, std::size_t size, const int* fds, int nfds, int flags) {
  // The control buffer below has room for kMaxFds descriptors only, so a larger count is refused
  // before anything is built.
  if (nfds < 0 || nfds > kMaxFds) {
    errno = EINVAL;
    return -1;
  }
  iovec iov{const_cast<void*>(msg), size};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (nfds > 0) {
    m.msg_control = control;
    // The length covers only the `nfds` descriptors sent, not the whole buffer. With two
    // descriptors the receiver finds exactly two ints in the record.
    m.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(nfds));
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(nfds));
    memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<std::size_t>(nfds));
  }
  for (;;) {
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | flags);
    if (n >= 0) return 0;  // a datagram goes whole or not at all
    if (errno != EINTR) return -1;
  }
}

int channel_send_within(int fd, const void* msg, std::size_t size, int ms) {
  timespec now, until;
  // Deadline example: ms 1500 adds 1 s and 500,000,000 ns. The carry below keeps tv_nsec under one
  // second.
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  for (;;) {
    if (channel_send(fd, msg, size, nullptr, 0, MSG_DONTWAIT) == 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1000000;
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    // Whether poll reports room, times out or is interrupted, the loop tries the send again. A
    // send that still meets EAGAIN after the deadline then fails with ETIMEDOUT.
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
  }
}

ssize_t channel_receive(int fd, void* buf, std::size_t size, int* fds, int nfds, int flags) {
  return channel_receive_from(fd, buf, size, nullptr, fds, nfds, flags);
}

ssize_t channel_receive_from(int fd, void* buf, std::size_t size, pid_t* sender, int* fds, int nfds,
                             int flags) {
  // Resetting these first means every failure path leaves `*sender` at 0 and `fds` all -1.
  if (sender != nullptr) *sender = 0;
  for (int i = 0; i < nfds; ++i) fds[i] = -1;
  iovec iov{buf, size};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  // Room for the sender's credentials too, where the channel passes them.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds) + CMSG_SPACE(sizeof(ucred))];
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive, rather than in
    // a later fcntl.
    n = recvmsg(fd, &m, flags | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  int got[kMaxFds];
  int ngot = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    // Credentials count only when the record's length is exactly one ucred. Otherwise the record
    // falls through and, not being SCM_RIGHTS, is skipped.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      memcpy(&cred, CMSG_DATA(c), sizeof cred);
      if (sender != nullptr) *sender = cred.pid;
      continue;
    }
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // A record holding two ints gives (CMSG_LEN(8) - CMSG_LEN(0)) / 4 = 2 with 4-byte ints.
    // Descriptors from several records are gathered into `got`, at most kMaxFds in all.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count && ngot < kMaxFds; ++i) {
      memcpy(&got[ngot++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    }
  }
  // A cut message or descriptors nobody asked for: nothing of it is kept.
  if ((m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || ngot > nfds) {
    CloseAll(got, ngot);
    errno = EMSGSIZE;
    return -1;
  }
  // Descriptors reach the caller only after every check passes, so any -1 return leaves `fds`
  // untouched at -1.
  for (int i = 0; i < ngot; ++i) fds[i] = got[i];
  return n;
}
