// Sending and receiving the fixed messages of channel/messages.h, whole,
// on a SOCK_SEQPACKET socket; descriptors ride along where a message hands
// a connection over.
#pragma once

#include <sys/types.h>

#include <cstddef>

/// Makes a connected pair for messages, both ends close-on-exec. Returns 0
/// or -1 (errno).
[[nodiscard]] int channel_pair(int fds[2]);

/// Sends the first `size` bytes of `msg` as one message, with the `nfds`
/// descriptors of `fds` (none when 0). Retries an interrupted send; never
/// raises SIGPIPE. `flags` as for sendmsg (MSG_DONTWAIT: EAGAIN rather than
/// a wait for room). Returns 0, or -1 with errno set.
[[nodiscard]] int channel_send(int fd, const void* msg, std::size_t size, const int* fds = nullptr,
                               int nfds = 0, int flags = 0);

/// Sends as channel_send does, waiting for room at most `ms` milliseconds:
/// a root process's send to a sandboxed one, which may stop reading. Returns
/// 0, or -1 with errno set (ETIMEDOUT when no room came in time).
[[nodiscard]] int channel_send_within(int fd, const void* msg, std::size_t size, int ms);

/// Receives one message into `buf` (`size` bytes), and up to `nfds`
/// descriptors into `fds` (the rest -1), which the caller then owns.
/// Returns the message's length; 0 when the other end has closed; -1 with
/// errno set, EMSGSIZE for a message longer than `buf` or with more
/// descriptors than asked for (none are kept then). `flags` as for recvmsg
/// (MSG_DONTWAIT).
[[nodiscard]] ssize_t channel_receive(int fd, void* buf, std::size_t size, int* fds = nullptr,
                                      int nfds = 0, int flags = 0);

/// Has the kernel attach the sender's credentials to every message that
/// `fd` receives from now on (SO_PASSCRED), for channel_receive_from.
/// Returns 0 or -1 (errno).
int channel_pass_credentials(int fd);

/// As channel_receive, and `*sender` gets the pid of the process that sent
/// the message as the kernel vouches for it (channel_pass_credentials),
/// 0 when the message carried none.
[[nodiscard]] ssize_t channel_receive_from(int fd, void* buf, std::size_t size, pid_t* sender,
                                           int* fds = nullptr, int nfds = 0, int flags = 0);
