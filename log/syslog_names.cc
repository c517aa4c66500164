/*
 * Maps system-log priority and facility names to codes. There are two tables, each closed by a row
 * with a null name and code -1, and one lookup that walks a table row by row with a case-blind
 * compare until it finds a match or reaches the closing row.
 */
#include "log/syslog_names.h"

#include <strings.h>
#include <syslog.h>

// The rows and order of the C library's own facilitynames and
// prioritynames tables; the facility codes are already shifted.
const SyslogCode kPriorityNames[] = {
    {"alert", LOG_ALERT},   {"crit", LOG_CRIT},   {"debug", LOG_DEBUG},  {"emerg", LOG_EMERG},
    {"err", LOG_ERR},       {"error", LOG_ERR},   {"info", LOG_INFO},    {"none", 0x10},
    {"notice", LOG_NOTICE}, {"panic", LOG_EMERG}, {"warn", LOG_WARNING}, {"warning", LOG_WARNING},
    {nullptr, -1},
};

const SyslogCode kFacilityNames[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV},
    {"cron", LOG_CRON},     {"daemon", LOG_DAEMON},
    {"ftp", LOG_FTP},       {"kern", LOG_KERN},
    {"lpr", LOG_LPR},       {"mail", LOG_MAIL},
    {"mark", 24 << 3},      {"news", LOG_NEWS},
    {"security", LOG_AUTH}, {"syslog", LOG_SYSLOG},
    {"user", LOG_USER},     {"uucp", LOG_UUCP},
    {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
    {nullptr, -1},
};

int FindSyslogCode(const SyslogCode* table, const char* name) {
  const SyslogCode* e = table;
  while (e->name != nullptr && strcasecmp(e->name, name) != 0) ++e;
  // An unknown name stops on the closing row, whose -1 is turned into 0, so "local8" gives the
  // same 0 that "kern" gives as its own code.
  return e->code >= 0 ? e->code : 0;
}
