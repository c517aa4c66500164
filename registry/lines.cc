/*
 * Moves registry bytes through fixed buffers on descriptors the caller owns. read_line draws on
 * fill, which refills the reader only once it is drained; a line may span several refills, and
 * once it passes kLineMax it is no longer stored but sent, with what was held, to the optional
 * carry writer. write_bytes queues output and spills to the descriptor when full; after a failed
 * write, later writes are skipped, and the failure surfaces only in flush_lines.
 */
#include "registry/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.h"

namespace {

// Refills an empty buffer. Returns 1 with bytes available, 0 at the end of
// the file, -1 on a read error.
int fill(LineReader* r) {
  if (r->pos < r->end) return 1;
  // A read error is kept, so every later call fails too instead of reading the descriptor again.
  if (r->error != 0) return -1;
  for (;;) {
    ssize_t n = read(r->fd, r->buf, sizeof r->buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r->error = errno;
      return -1;
    }
    r->pos = 0;
    r->end = static_cast<std::size_t>(n);
    return n > 0 ? 1 : 0;
  }
}

void write_all(LineWriter* w, const char* p, std::size_t n) {
  if (w->error == 0 && ::write_all(w->fd, p, n) < 0) w->error = errno;
}

}  // namespace

void init_reader(LineReader* r, int fd) {
  r->fd = fd;
  r->error = 0;
  r->pos = 0;
  r->end = 0;
}

void init_writer(LineWriter* w, int fd) {
  w->fd = fd;
  w->error = 0;
  w->used = 0;
}

int read_line(LineReader* r, Line* line, LineWriter* carry) {
  line->size = 0;
  line->overlong = false;
  line->has_lf = false;
  line->text[0] = '\0';
  int got = fill(r);
  if (got <= 0) return got;
  for (;;) {
    const char* start = r->buf + r->pos;
    std::size_t avail = r->end - r->pos;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : avail;
    r->pos += take;
    if (line->overlong) {
      if (carry) write_bytes(carry, start, take);
    } else {
      // The LF may take the byte past kLineMax; anything else there makes
      // the line overlong.
      std::size_t content = lf ? take - 1 : take;
      // Example: with 400 bytes held and a 111-byte chunk ending in LF, 400 + 110 = 510 fits, and
      // copying 111 bytes plus the terminator uses all 512 bytes of text.
      if (line->size + content > kLineMax) {
        line->overlong = true;
        if (carry) {
          write_bytes(carry, line->text, line->size);
          write_bytes(carry, start, take);
        }
      } else {
        std::memcpy(line->text + line->size, start, take);
        line->size += take;
        line->text[line->size] = '\0';
      }
    }
    if (lf) {
      line->has_lf = true;
      return 1;
    }
    got = fill(r);
    if (got < 0) return -1;
    if (got == 0) return 1;  // a last line without a line end
  }
}

void write_bytes(LineWriter* w, const char* p, std::size_t n) {
  // A run larger than the whole buffer is written straight through once the queued bytes are out,
  // so output order is kept.
  if (w->used + n > sizeof w->buf) {
    write_all(w, w->buf, w->used);
    w->used = 0;
    if (n > sizeof w->buf) {
      write_all(w, p, n);
      return;
    }
  }
  std::memcpy(w->buf + w->used, p, n);
  w->used += n;
}

int flush_lines(LineWriter* w) {
  write_all(w, w->buf, w->used);
  w->used = 0;
  if (w->error == 0) return 0;
  errno = w->error;
  return -1;
}
