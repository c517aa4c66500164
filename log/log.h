// The log sink: a file opened for append, or the system log, filtered by a
// mask of message classes.
#pragma once

#include <cstdio>

/// Message classes; every record carries exactly one.
inline constexpr int LV_INFO = 1;
inline constexpr int LV_ERROR = 2;
inline constexpr int LV_TRACE = 4;
inline constexpr int LV_COMMAND = 8;
inline constexpr int LV_DEBUG = 0x2000;

/// Largest record written to a file, header included; longer ones are cut
/// and end in a line end.
inline constexpr int kLogRecordSize = 16384;

/// Log stream; null while the records go to the system log. Set by InitLog.
extern FILE* log_file;
/// Bit mask of the message classes that are written. Set by -L.
extern int log_mask;
/// System-log facility and priority names. Set by -F and -P, read by InitLog.
extern const char* facility_name;
extern const char* priority_name;
/// Priority word handed to the system log. Computed by InitLog.
extern int syslog_pri;

/// Opens the target: "syslog" in any case selects the system log and
/// computes syslog_pri; anything else is a file opened for append. Returns
/// 0, or 1 when the file cannot be opened (errno is left as open set it).
int InitLog(const char* target);

/// Brings the date and time of file records up to this second. The
/// listener calls it before each fork: a session process that writes its
/// records within the same second then formats no date, whose code and
/// tables are pages it would otherwise fault in.
void LogRefreshClock();

/// Closes `f` if it is not null.
void CloseLog(FILE* f);

/// Writes one record of class `level` to `f` (or the system log when `f` is
/// null, with syslog_pri, or user.notice while that is 0) if `log_mask`
/// holds that class. On a file the record gets the header
/// "[date time]-[pid] " and reaches the file in a single write, always
/// ending its line (cut when too long, the header alone when the text
/// cannot be formatted). In a process that forwards its records
/// (log/forward.h), `f` is not looked at: the record goes to the listener.
/// Not for signal handlers, which only set flags: a record may be
/// interrupted by a signal, but never by another record of its process.
void LogPrint(FILE* f, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
