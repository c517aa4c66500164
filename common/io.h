// Whole reads and writes on a descriptor: interrupted calls are retried and
// short transfers continued, so callers see all or a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

/// Writes all `n` bytes at `p` to `fd`. Returns 0, or -1 with errno set
/// (EIO when the descriptor took nothing).
[[nodiscard]] int write_all(int fd, const void* p, std::size_t n);

/// Sends all `n` bytes at `p` on the socket `fd` with send's `flags`.
/// Returns 0, or -1 with errno set (EIO when the socket took nothing).
[[nodiscard]] int send_all(int fd, const void* p, std::size_t n, int flags);

/// Reads up to `n` bytes into `p`, stopping early only at end of file.
/// Returns the count read, or -1 with errno set.
[[nodiscard]] ssize_t read_full(int fd, void* p, std::size_t n);

/// Closes every descriptor above 2 except those of `keep` (in any order),
/// as a freshly forked worker does with what its parent held for others.
void close_descriptors_except(std::span<const int> keep);

/// Reads the whole of the open file `fd` into `out`, at most `max` bytes.
/// Returns 0, or -1 with errno set (EFBIG for a file longer than `max`).
[[nodiscard]] int read_whole(int fd, std::size_t max, std::string* out);
