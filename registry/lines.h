// Reading the registry line by line and writing its replacement, through
// fixed buffers: a line of any length is read to its end and can be carried
// over whole, so no rewrite ever drops or splits a line.
#pragma once

#include <cstddef>

/// Most bytes before the LF that a reader takes as one line; a longer line
/// is "overlong": it matches nothing and is carried over unchanged. Room for
/// the longest record a writer forms (389 characters) with a CR after it.
inline constexpr std::size_t kLineMax = 510;
/// Line buffer: kLineMax bytes, the LF and a terminator.
inline constexpr std::size_t kLineSize = kLineMax + 2;
/// Read and write buffers of the registry files.
inline constexpr std::size_t kFileBufferSize = 4096;

/// One line as read.
struct Line {
  /// The line's bytes with its LF (when it has one), terminated. For an
  /// overlong line only its first kLineMax bytes.
  char text[kLineSize];
  /// Bytes in text, LF included.
  std::size_t size;
  /// True when the line is longer than kLineMax bytes before its LF.
  bool overlong;
  /// True when the line ends in an LF (every line but perhaps the last).
  bool has_lf;
};

/// Buffered output to a descriptor it does not own. A failed write is
/// remembered, and reported by flush_lines.
struct LineWriter {
  int fd;
  int error;  // errno of the first failed write, 0 while none failed
  std::size_t used;
  char buf[kFileBufferSize];
};

/// Buffered input from a descriptor it does not own.
struct LineReader {
  int fd;
  int error;  // errno of a failed read, 0 while none failed
  std::size_t pos;
  std::size_t end;
  char buf[kFileBufferSize];
};

/// Starts reading `fd` from its current offset.
void init_reader(LineReader* r, int fd);
/// Starts writing to `fd`.
void init_writer(LineWriter* w, int fd);

/// Reads the next line into `line`. An overlong line is read to its end;
/// when `carry` is not null its bytes all go to `carry` unchanged. Returns 1
/// for a line, 0 at the end of the file, -1 on a read error (r->error).
int read_line(LineReader* r, Line* line, LineWriter* carry);

/// Queues `n` bytes for writing.
void write_bytes(LineWriter* w, const char* p, std::size_t n);

/// Writes out what is queued. Returns 0, or -1 when any write failed
/// (errno set to the first failure).
[[nodiscard]] int flush_lines(LineWriter* w);
