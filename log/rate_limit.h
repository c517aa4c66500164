// Records of refusals that a flood could repeat without end: at most one
// record per kind per interval, each saying how many were held back. The
// counters are the listener's own (the sandbox never shares them).
#pragma once

#include <sys/types.h>

#include <cstddef>

/// The kinds of records that are limited, each on its own.
enum LimitedRecord {
  kRecTotalLimit,
  kRecPeerLimit,
  kRecNotAllowed,
  kRecHandshake,
  // Out of descriptors, processes or buffers: a flood meets it once per
  // connection or request.
  kRecNoResources,
  kLimitedRecords
};

/// Seconds between two records of one kind.
inline constexpr int kRateLimitSeconds = 10;

/// Writes the record (as LogPrint on log_file) unless one of the same kind
/// was written less than kRateLimitSeconds ago; a held-back record is only
/// counted. A written record ends with the number held back since the last
/// one, when there were any. `kind` out of range is treated as
/// kRecTotalLimit. A process that forwards its records (log/forward.h)
/// sends it with its kind, and the listener limits it among all senders'.
void LogLimited(int kind, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

/// As LogLimited, for a record that another process sent (log/forward.h):
/// its first line, `len` bytes of `text` at most, written with `pid`.
void LogLimitedAs(pid_t pid, int kind, int level, const char* text, std::size_t len);
