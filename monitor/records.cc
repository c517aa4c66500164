/*
 * Meters the records each process causes in the log with a byte bucket, RecordBudget, shared by
 * forwarded records and the listener's own formatted ones. A record must pass the log mask, then
 * Allow, which refills the bucket by elapsed time and charges text plus a header cost. A refused
 * record only raises a held count. That count is written just before the next record that passes,
 * or by monitor_records_end.
 */
#include "monitor/records.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "channel/messages.h"
#include "log/forward.h"
#include "log/log.h"
#include "log/rate_limit.h"

namespace {

// What a record costs besides its text: about its header.
constexpr long long kRecordHeadCost = 64;

long long NowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Only differences of this monotonic value are used, so its origin does not matter.
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True when `bytes` of record may be written now; counts the record as
// held back otherwise.
bool Allow(RecordBudget* b, std::size_t bytes) {
  long long now = NowMillis();
  if (b->stamp_ms != 0) {
    // Refill by elapsed time, e.g. 500 ms adds 500 * 16384 / 1000 = 8192 bytes; the first call
    // skips this, as the bucket starts full.
    b->bytes += (now - b->stamp_ms) * kRecordBytesPerSecond / 1000;
    if (b->bytes > kRecordBurstBytes) b->bytes = kRecordBurstBytes;
  }
  b->stamp_ms = now;
  // For example, a 100-byte text costs 164 bytes.
  long long cost = static_cast<long long>(bytes) + kRecordHeadCost;
  if (b->bytes < cost) {
    ++b->held;
    return false;
  }
  b->bytes -= cost;
  return true;
}

void SayHeld(RecordBudget* b, pid_t pid) {
  if (b->held == 0) return;
  char text[128];
  int n = snprintf(text, sizeof text, "%lld records of this process were held back\n", b->held);
  // Reset before writing; the count line itself is not charged to the bucket.
  b->held = 0;
  if (n > 0) LogWriteAs(pid, LV_ERROR, text, static_cast<std::size_t>(n));
}

}  // namespace

int monitor_forwarded_record(RecordBudget* b, pid_t pid, const void* msg, std::size_t len) {
  static ForwardedRecords m;
  if (len < kForwardedRecordsHead || len > sizeof m) return -1;
  memcpy(&m, msg, len);
  // The declared text length must match exactly what was received.
  if (m.type != kMsgLog || len != kForwardedRecordsHead + m.len) return -1;
  std::size_t at = 0;
  ForwardedHead head;
  const char* text = nullptr;
  int rc;
  while ((rc = next_forwarded_record(m, &at, &head, &text)) == 1) {
    // Masked records cost nothing: the sender masks them too, unless it lies.
    if (log_mask == 0 || (head.level & log_mask) == 0) continue;
    if (!Allow(b, head.len)) continue;
    SayHeld(b, pid);
    if (head.kind >= 0)
      LogLimitedAs(pid, head.kind, head.level, text, head.len);
    else
      LogWriteAs(pid, head.level, text, head.len);
  }
  return rc < 0 ? -1 : 0;
}

void monitor_limited_record(RecordBudget* b, int level, const char* format, ...) {
  if (log_mask == 0 || (level & log_mask) == 0) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf reports the untruncated length; e.g. 1500 becomes 1023, what the buffer holds.
  std::size_t len =
      static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
  if (!Allow(b, len)) return;
  SayHeld(b, getpid());
  LogWriteAs(getpid(), level, text, len);
}

// A pid of 0 or below falls back to the caller's own.
void monitor_records_end(RecordBudget* b, pid_t pid) { SayHeld(b, pid > 0 ? pid : getpid()); }
