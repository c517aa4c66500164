/*
 * Loops read, write and send until a whole transfer is done or fails, retrying on EINTR.
 * read_whole builds on read_full and adds a size limit, and close_descriptors_except closes
 * everything above stderr that lies outside a kept set.
 */
#include "common/io.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

int write_all(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = write(fd, c, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      // A write that takes nothing would loop for ever, so it counts as a failure with EIO.
      if (k == 0) errno = EIO;
      return -1;
    }
    c += k;
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

int send_all(int fd, const void* p, std::size_t n, int flags) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = send(fd, c, n, flags);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = EIO;
      return -1;
    }
    c += k;
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

ssize_t read_full(int fd, void* p, std::size_t n) {
  char* c = static_cast<char*>(p);
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = read(fd, c + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    // End of file: the count so far, possibly short, is returned.
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

void close_descriptors_except(std::span<const int> keep) {
  // The gaps between the kept descriptors, in ascending order.
  constexpr std::size_t kMaxKept = 16;
  int sorted[kMaxKept];
  std::size_t n = 0;
  for (int fd : keep) {
    // Descriptors 0 to 2 stay open in any case, and only the first 16 kept ones above them are
    // taken.
    if (fd > STDERR_FILENO && n < kMaxKept) sorted[n++] = fd;
  }
  std::sort(sorted, sorted + n);
  unsigned from = STDERR_FILENO + 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned fd = static_cast<unsigned>(sorted[i]);
    // Example: keep {5, 9} closes 3 to 4, then 6 to 8, then 10 upward; a duplicate 9 closes
    // nothing and leaves `from` at 10.
    if (fd > from) close_range(from, fd - 1, 0);
    if (fd + 1 > from) from = fd + 1;
  }
  close_range(from, ~0U, 0);
}

int read_whole(int fd, std::size_t max, std::string* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (static_cast<std::size_t>(st.st_size) > max) {
    errno = EFBIG;
    return -1;
  }
  // One byte past the size, so that a file that grew meanwhile shows.
  out->resize(static_cast<std::size_t>(st.st_size) + 1);
  ssize_t n = read_full(fd, out->data(), out->size());
  if (n < 0) return -1;
  out->resize(static_cast<std::size_t>(n));
  // A file of 4 bytes that grew to 6 after fstat reads 5 bytes here, so with max 4 it is refused.
  if (out->size() > max) {
    errno = EFBIG;
    return -1;
  }
  return 0;
}
