// The records a sandboxed process causes in the root log: the ones it
// sends (log/forward.h) and the listener's own about it (its refusals, its
// end by the system-call filter). Each process has a budget of them, so
// that none can flood the log.
#pragma once

#include <sys/types.h>

#include <cstddef>

/// Bytes of records a process may cause at once, and per second after.
/// A record costs its text and a header's worth.
inline constexpr long long kRecordBurstBytes = 64 * 1024;
inline constexpr long long kRecordBytesPerSecond = 16 * 1024;

/// One process's record budget, a bucket of bytes.
struct RecordBudget {
  long long bytes = kRecordBurstBytes;
  long long stamp_ms = 0;  // monotonic time of the last refill; 0: not yet
  long long held = 0;      // records held back since the last one written
};

/// Writes the records that the process `pid` sent, `len` bytes of `msg` as
/// received (ForwardedRecords; what follows a malformed record is
/// dropped), each as far as `b` allows. Records the sender would have limited in rate (LogLimited)
/// are limited among every process's. Returns 0, or -1 for a malformed record.
int monitor_forwarded_record(RecordBudget* b, pid_t pid, const void* msg, std::size_t len);

/// Writes a record of the listener about the process of `b` (as
/// LogPrint), when `b` allows.
void monitor_limited_record(RecordBudget* b, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/// Says how many records of `pid` were held back, if any: at its end.
void monitor_records_end(RecordBudget* b, pid_t pid);
