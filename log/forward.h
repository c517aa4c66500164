// Records of the sandboxed processes (the session forker and its sessions):
// they hold no log of their own, and send each record to the listener,
// which writes it with the pid it knows for the sender.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "log/log.h"

/// Bytes of a forwarded record's text; a longer one is cut, as a record
/// written to a file is.
inline constexpr std::size_t kForwardTextSize = kLogRecordSize - 64;

/// One record on its way to the listener. `kind` is a LimitedRecord for a
/// record the sender would have limited in rate (LogLimited), -1 for any
/// other. `len` bytes of `text` travel.
struct ForwardedRecord {
  uint32_t type;  // the message type the channel gives records
  int32_t level;
  int32_t kind;
  uint32_t len;
  char text[kForwardTextSize];
};
inline constexpr std::size_t kForwardedRecordHead = offsetof(ForwardedRecord, text);

/// From now on this process (and the processes it forks, until they call
/// this again) writes no record itself: LogPrint and LogLimited send each
/// as a ForwardedRecord of message type `type` on `fd` (-1: write them
/// again). A record that finds the channel full for long is dropped: a
/// sandboxed process never waits on the listener for its records.
void LogForwardTo(int fd, uint32_t type);

/// True while this process forwards its records.
bool LogForwarding();

/// Sends one record of `kind` (as above) and `level`, formatted, on the
/// channel set by LogForwardTo. Used by LogPrint and LogLimited.
void LogForwardV(int level, int kind, const char* format, va_list ap);

/// Writes a record that came from another process on this process's log
/// target (log_file, or the system log): `text`, `len` bytes, the header
/// made with `pid` in place of this process's. Honours log_mask. A record
/// that does not end its line gets its line end.
void LogWriteAs(pid_t pid, int level, const char* text, std::size_t len);
