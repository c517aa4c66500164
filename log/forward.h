// Records of the sandboxed processes (the session forker and its sessions):
// they hold no log of their own, and send each record to the listener,
// which writes it with the pid it knows for the sender.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "log/log.h"

/// Bytes of records that travel in one message; a longer record is cut,
/// as a record written to a file is.
inline constexpr std::size_t kForwardBatchSize = kLogRecordSize;

/// One record in a message: this head, then `len` bytes of its text.
/// `kind` is a LimitedRecord for a record the sender would have limited in
/// rate (LogLimited), -1 for any other.
struct ForwardedHead {
  int32_t level;
  int32_t kind;
  uint32_t len;
};

/// Records on their way to the listener: each a ForwardedHead and its
/// text, `len` bytes in all, of which this many travel.
struct ForwardedRecords {
  uint32_t type;  // the message type the channel gives records
  uint32_t len;
  char data[kForwardBatchSize];
};
inline constexpr std::size_t kForwardedRecordsHead = offsetof(ForwardedRecords, data);

/// Reads the record of `m` at `*at` (0 for the first) and moves `*at` past
/// it. Returns 1 with its head and text, 0 after the last, -1 for one that
/// does not fit the message.
inline int next_forwarded_record(const ForwardedRecords& m, std::size_t* at, ForwardedHead* head,
                                 const char** text) {
  std::size_t len = m.len < sizeof m.data ? m.len : sizeof m.data;
  if (*at >= len) return 0;
  if (len - *at < sizeof *head) return -1;
  memcpy(head, m.data + *at, sizeof *head);
  *at += sizeof *head;
  if (head->len > len - *at) return -1;
  *text = m.data + *at;
  *at += head->len;
  return 1;
}

/// From now on this process (and the processes it forks, until they call
/// this again) writes no record itself: LogPrint and LogLimited gather
/// them, and LogForwardFlush sends them as ForwardedRecords of message
/// type `type` on `fd` (-1: write them again). Records not sent yet are
/// dropped: they were the caller's before a fork. A message that finds
/// the channel full for long is dropped: a sandboxed process never waits
/// on the listener for its records.
void LogForwardTo(int fd, uint32_t type);

/// Sends the records gathered so far. A forwarding process calls it
/// before it waits (for its peer, its channel, its end), so that its
/// records reach the log in the order of its requests and before a limit
/// could end it; a batch that fills is sent at once.
void LogForwardFlush();

/// True while this process forwards its records.
bool LogForwarding();

/// Gathers one record of `kind` (as ForwardedHead's) and `level`,
/// formatted, for the channel set by LogForwardTo. Used by LogPrint and
/// LogLimited.
void LogForwardV(int level, int kind, const char* format, va_list ap);

/// Writes a record that came from another process on this process's log
/// target (log_file, or the system log): `text`, `len` bytes, the header
/// made with `pid` in place of this process's. Honours log_mask. A record
/// that does not end its line gets its line end.
void LogWriteAs(pid_t pid, int level, const char* text, std::size_t len);
