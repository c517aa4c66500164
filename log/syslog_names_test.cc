/*
 * Checks FindSyslogCode on both tables from one list of cases: mixed-case spellings, aliases that
 * share a code (such as "panic" and "security"), and names that must fall through to 0 rather than
 * to the closing row's -1.
 */
#include "log/syslog_names.h"

#include <gtest/gtest.h>

TEST(FindSyslogCode, LooksNamesUpWithoutRegardToCase) {
  struct Case {
    const SyslogCode* table;
    const char* name;
    int code;
  } cases[] = {
      {kFacilityNames, "user", 8},
      {kFacilityNames, "USER", 8},
      {kFacilityNames, "local3", 152},
      {kFacilityNames, "LoCaL3", 152},
      {kFacilityNames, "mark", 192},
      {kFacilityNames, "security", 32},
      {kFacilityNames, "kern", 0},
      {kPriorityNames, "debug", 7},
      {kPriorityNames, "none", 16},
      {kPriorityNames, "Notice", 5},
      {kPriorityNames, "warn", 4},
      {kPriorityNames, "panic", 0},
      // Unknown names, a prefix and an empty name all give 0, never the
      // end entry's -1.
      {kFacilityNames, "local8", 0},
      {kFacilityNames, "loc", 0},
      {kPriorityNames, "", 0},
      {kPriorityNames, "debugx", 0},
  };
  // The name is streamed into any failure, so it shows which case broke when all share one EXPECT.
  for (const auto& c : cases) EXPECT_EQ(c.code, FindSyslogCode(c.table, c.name)) << c.name;
}
