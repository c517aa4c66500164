// The system-log facility and priority name tables.
#pragma once

/// One entry: a name and its code; the last entry has no name and code -1.
struct SyslogCode {
  const char* name;
  int code;
};

extern const SyslogCode kPriorityNames[];
extern const SyslogCode kFacilityNames[];

/// The code of `name` (compared without regard to case) in `table`, or 0
/// when the name is unknown. Never negative.
int FindSyslogCode(const SyslogCode* table, const char* name);
