#include "log/rate_limit.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>

#include "log/log.h"

namespace {

struct LimitCounter {
  std::atomic<long long> last;  // monotonic second of the last record; 0: none yet
  std::atomic<long long> held;  // records held back since then
};
static_assert(std::atomic<long long>::is_always_lock_free, "the counters live in shared memory");

// Used until InitRateLimit maps the shared page, or when it cannot.
LimitCounter local_counters[kLimitedRecords];
LimitCounter* counters = local_counters;

long long NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // +1: a clock that starts near 0 must not look like "never written".
  return static_cast<long long>(ts.tv_sec) + 1;
}

}  // namespace

int InitRateLimit() {
  if (counters != local_counters) return 0;
  void* page = mmap(nullptr, sizeof local_counters, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return -1;
  // An anonymous mapping is zero-filled: every counter starts at none.
  auto* shared = static_cast<LimitCounter*>(page);
  for (int i = 0; i < kLimitedRecords; ++i) new (&shared[i]) LimitCounter{{0}, {0}};
  counters = shared;
  return 0;
}

void LogLimited(int kind, int level, const char* format, ...) {
  if (kind < 0 || kind >= kLimitedRecords) kind = kRecTotalLimit;
  LimitCounter& c = counters[kind];
  long long now = NowSeconds();
  long long last = c.last.load();
  // Only the process that moves the mark writes; the others count.
  if ((last != 0 && now - last < kRateLimitSeconds) || !c.last.compare_exchange_strong(last, now)) {
    c.held.fetch_add(1);
    return;
  }
  long long held = c.held.exchange(0);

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
