#include "log/log.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>

#include "common/io.h"
#include "log/syslog_names.h"

FILE* log_file = nullptr;
int log_mask = 0x1FFF;
const char* facility_name = "user";
const char* priority_name = "notice";
int syslog_pri = 0;

namespace {

// The agent's handlers (CloseSocket, WaitChild) log too. Blocking their
// signals for the length of a record means a handler never runs inside
// LogPrint, so a record is never interleaved with another or left half made.
class BlockHandledSignals {
 public:
  BlockHandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockHandledSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  BlockHandledSignals(const BlockHandledSignals&) = delete;
  BlockHandledSignals& operator=(const BlockHandledSignals&) = delete;

 private:
  sigset_t old_;
};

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

void CloseLog(FILE* f) {
  if (f) fclose(f);
}

void LogPrint(FILE* f, int level, const char* format, ...) {
  if (log_mask == 0 || (level & log_mask) == 0) return;
  int saved_errno = errno;  // callers log errno texts after this call
  BlockHandledSignals blocked;
  va_list ap;
  va_start(ap, format);
  if (f == nullptr) {
    // A word of 0 (not computed yet, after a failed file open, or unknown
    // names) would be user.emerg, which is broadcast to every terminal.
    vsyslog(syslog_pri != 0 ? syslog_pri : (LOG_USER | LOG_NOTICE), format, ap);
  } else {
    char record[kLogRecordSize];
    char date[128] = "", clock[128] = "";
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) {
      strftime(date, sizeof date, "%Y/%m/%d", &tm);
      strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    }
    int head =
        snprintf(record, sizeof record, "[%s %s]-[%d] ", date, clock, static_cast<int>(getpid()));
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
