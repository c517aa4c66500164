#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/io.h"
#include "common/session_data.h"
#include "log/forward.h"
#include "log/syslog_names.h"

FILE* log_file = nullptr;
int log_mask = 0x1FFF;
const char* facility_name = "user";
const char* priority_name = "notice";
int syslog_pri = 0;

namespace {

// The record header "[date time]-[pid] " in two parts that change at
// different rates: the date and time once a second (formatting them is most
// of a record's cost, and its code and tables are pages that a freshly
// forked session process would fault in), the pid once per process.
struct HeaderCache {
  time_t second = -1;   // the second `clock` shows
  long zone = 0;        // tzset() may change the zone within one second
  char clock[32] = "";  // "[YYYY/MM/DD HH:MM:SS]-["
  int clock_len = 0;
  char pid[16] = "";  // "PID] "; empty until formatted in this process
  int pid_len = 0;
};
SESSION_WRITTEN HeaderCache header;

// Where this process's records go instead of a log of its own (-1: none),
// and the message type they travel as.
int forward_fd = -1;
uint32_t forward_type = 0;
// How long a record waits for room on a full channel before it is dropped.
constexpr int kForwardWaitMillis = 200;

// Run in the child of every fork: the pid part is the parent's.
void ForgetPid() { header.pid_len = 0; }

// Brings the clock part of the header up to `now`.
void RefreshClock(time_t now) {
  if (now == header.second && timezone == header.zone) return;
  struct tm tm;
  char date[16] = "", clock[16] = "";
  if (localtime_r(&now, &tm)) {
    strftime(date, sizeof date, "%Y/%m/%d", &tm);
    strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  }
  int n = snprintf(header.clock, sizeof header.clock, "[%s %s]-[", date, clock);
  header.clock_len = n > 0 && n < static_cast<int>(sizeof header.clock) ? n : 0;
  header.second = now;
  header.zone = timezone;
}

// Writes the header of a record of process `pid` into `out`; returns its length.
int FormatHeaderOf(pid_t pid, char* out) {
  RefreshClock(time(nullptr));
  memcpy(out, header.clock, static_cast<size_t>(header.clock_len));
  int n = snprintf(out + header.clock_len, 16, "%d] ", static_cast<int>(pid));
  return header.clock_len + (n > 0 && n < 16 ? n : 0);
}

// Writes the header into `out` (at least kHeaderSize bytes); returns its length.
int FormatHeader(char* out) {
  static bool atfork_set = false;
  if (!atfork_set) atfork_set = pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
  RefreshClock(time(nullptr));
  if (header.pid_len == 0 || !atfork_set) {
    int n = snprintf(header.pid, sizeof header.pid, "%d] ", static_cast<int>(getpid()));
    header.pid_len = n > 0 && n < static_cast<int>(sizeof header.pid) ? n : 0;
  }
  memcpy(out, header.clock, static_cast<size_t>(header.clock_len));
  memcpy(out + header.clock_len, header.pid, static_cast<size_t>(header.pid_len));
  return header.clock_len + header.pid_len;
}

}  // namespace

int InitLog(const char* target) {
  if (strcasecmp(target, "syslog") == 0) {
    syslog_pri = FindSyslogCode(kFacilityNames, facility_name) |
                 FindSyslogCode(kPriorityNames, priority_name);
    log_file = nullptr;
    return 0;
  }
  // Close-on-exec, so maintenance scripts never inherit the log; 0640
  // because records name managers and, at trace level, passwords.
  int fd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return 1;
  log_file = fdopen(fd, "a");
  if (log_file == nullptr) {
    int saved_errno = errno;  // the caller reports errno's text
    close(fd);
    errno = saved_errno;
    return 1;
  }
  return 0;
}

void LogRefreshClock() {
  if (log_file != nullptr && log_mask != 0) RefreshClock(time(nullptr));
}

void CloseLog(FILE* f) {
  if (f) fclose(f);
}

namespace {

// Records gathered for the listener.
ForwardedRecords batch;

}  // namespace

void LogForwardTo(int fd, uint32_t type) {
  forward_fd = fd;
  forward_type = type;
  batch.len = 0;
}

bool LogForwarding() { return forward_fd >= 0; }

void LogForwardFlush() {
  if (forward_fd < 0 || batch.len == 0) return;
  batch.type = forward_type;
  for (int tries = 0; tries < 2; ++tries) {
    ssize_t sent =
        send(forward_fd, &batch, kForwardedRecordsHead + batch.len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    pollfd p{forward_fd, POLLOUT, 0};
    if (tries == 0) (void)poll(&p, 1, kForwardWaitMillis);
  }
  batch.len = 0;
}

void LogForwardV(int level, int kind, const char* format, va_list ap) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::size_t room = sizeof batch.data - batch.len;
    if (room > sizeof(ForwardedHead) + 1) {
      char* text = batch.data + batch.len + sizeof(ForwardedHead);
      std::size_t cap = room - sizeof(ForwardedHead);
      va_list copy;
      va_copy(copy, ap);
      int n = vsnprintf(text, cap, format, copy);
      va_end(copy);
      bool fits = n >= 0 && static_cast<std::size_t>(n) < cap;
      // A record too long for an empty batch is cut; one too long for
      // what is left waits for the next batch.
      if (fits || batch.len == 0) {
        std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (!fits && n > 0) {
          len = cap - 1;
          text[len - 1] = '\n';
        }
        ForwardedHead head{level, kind, static_cast<uint32_t>(len)};
        memcpy(batch.data + batch.len, &head, sizeof head);
        batch.len += static_cast<uint32_t>(sizeof head + len);
        // Half full: send now rather than cut the next one.
        if (batch.len > sizeof batch.data / 2) LogForwardFlush();
        return;
      }
    }
    LogForwardFlush();
  }
}

void LogWriteAs(pid_t pid, int level, const char* text, std::size_t len) {
  if (log_mask == 0 || (level & log_mask) == 0) return;
  int saved_errno = errno;
  if (len > kLogRecordSize - 64) len = kLogRecordSize - 64;
  // One line end, as the sender's own record would have had.
  if (len > 0 && text[len - 1] == '\n') --len;
  if (log_file == nullptr) {
    int priority = syslog_pri != 0 ? syslog_pri : (LOG_USER | LOG_NOTICE);
    syslog(priority, "%.*s\n", static_cast<int>(len), text);
  } else {
    static char record[kLogRecordSize];
    int head = FormatHeaderOf(pid, record);
    memcpy(record + head, text, len);
    record[static_cast<std::size_t>(head) + len] = '\n';
    (void)write_all(fileno(log_file), record, static_cast<std::size_t>(head) + len + 1);
  }
  errno = saved_errno;
}

void LogPrint(FILE* f, int level, const char* format, ...) {
  if (log_mask == 0 || (level & log_mask) == 0) return;
  int saved_errno = errno;  // callers log errno texts after this call
  va_list ap;
  va_start(ap, format);
  if (forward_fd >= 0) {
    LogForwardV(level, -1, format, ap);
  } else if (f == nullptr) {
    // A word of 0 (not computed yet, after a failed file open, or unknown
    // names) would be user.emerg, which is broadcast to every terminal.
    int priority = syslog_pri != 0 ? syslog_pri : (LOG_USER | LOG_NOTICE);
    vsyslog(priority, format, ap);
  } else {
    // Not on the stack: below a caller's frames it would spread a session
    // process's writes over pages of their own, each a page fault.
    static char record[kLogRecordSize];
    int head = FormatHeader(record);
    int body = vsnprintf(record + head, sizeof record - static_cast<size_t>(head), format, ap);
    size_t len = static_cast<size_t>(head) + (body > 0 ? static_cast<size_t>(body) : 0);
    if (body < 0) {
      // The text could not be formatted: the header alone ends its line, so
      // the next record does not run on after it.
      record[len - 1] = '\n';
    } else if (len >= sizeof record) {
      // Cut: keep the line structure of the file.
      len = sizeof record - 1;
      record[len - 1] = '\n';
    }
    // A failed record is dropped: logging has no result.
    (void)write_all(fileno(f), record, len);
  }
  va_end(ap);
  errno = saved_errno;
}
