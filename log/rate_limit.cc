#include "log/rate_limit.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/forward.h"
#include "log/log.h"

namespace {

// The listener's own: the sandboxed processes send their limited records
// to it (log/forward.h) rather than count on memory they share with root.
struct LimitCounter {
  std::atomic<long long> last;  // monotonic second of the last record; 0: none yet
  std::atomic<long long> held;  // records held back since then
};

LimitCounter counters[kLimitedRecords];

long long NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // +1: a clock that starts near 0 must not look like "never written".
  return static_cast<long long>(ts.tv_sec) + 1;
}

}  // namespace

namespace {

// True when a record of `kind` may be written now; `*held` then says how
// many were held back since the last.
bool TakeTurn(int kind, long long* held) {
  LimitCounter& c = counters[kind];
  long long now = NowSeconds();
  long long last = c.last.load();
  // Only the process that moves the mark writes; the others count.
  if ((last != 0 && now - last < kRateLimitSeconds) || !c.last.compare_exchange_strong(last, now)) {
    c.held.fetch_add(1);
    return false;
  }
  *held = c.held.exchange(0);
  return true;
}

}  // namespace

void LogLimitedAs(pid_t pid, int kind, int level, const char* text, std::size_t len) {
  if (kind < 0 || kind >= kLimitedRecords) kind = kRecTotalLimit;
  if (log_mask == 0 || (level & log_mask) == 0) return;
  long long held = 0;
  if (!TakeTurn(kind, &held)) return;
  const char* end = static_cast<const char*>(memchr(text, '\n', len));
  if (end != nullptr) len = static_cast<std::size_t>(end - text);
  char line[1100];
  int n = held > 0 ? snprintf(line, sizeof line, "%.*s (%lld more since the last record)\n",
                              static_cast<int>(len < 1024 ? len : 1024), text, held)
                   : snprintf(line, sizeof line, "%.*s\n",
                              static_cast<int>(len < 1024 ? len : 1024), text);
  if (n > 0) LogWriteAs(pid, level, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

void LogLimited(int kind, int level, const char* format, ...) {
  if (kind < 0 || kind >= kLimitedRecords) kind = kRecTotalLimit;
  if (LogForwarding()) {
    // The listener limits it, among every session's.
    va_list ap;
    va_start(ap, format);
    LogForwardV(level, kind, format, ap);
    va_end(ap);
    return;
  }
  long long held = 0;
  if (!TakeTurn(kind, &held)) return;

  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  // One line: the held-back count goes before the line end.
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      *p = '\0';
      break;
    }
  }
  if (held > 0) {
    LogPrint(log_file, level, "%s (%lld more since the last record)\n", text, held);
  } else {
    LogPrint(log_file, level, "%s\n", text);
  }
}
