// Administration of the registry on the host itself: listing the managers
// and enrolling one without a session. Enrollment takes the same lock and
// replaces the file the same way as a session's update, so both can run at
// once.
#pragma once

#include <cstdio>

/// Results of enroll_manager besides 0 (added) and 1 (password changed).
inline constexpr int kEnrollFailed = -1;   // a file step failed (logged)
inline constexpr int kEnrollFull = -2;     // five lines already, no record of the manager
inline constexpr int kEnrollTooLong = -3;  // a password over password_room(manager) bytes

/// Writes the name of each record among the first five lines to `out`, one
/// a line, in registry order, an IPv6 name without its brackets; never a
/// password. Bytes outside printable ASCII are written as \xNN. Returns the number of names, 0 when
/// there is no registry, -1 when it cannot be read.
int list_managers(FILE* out);

/// Under the update lock, gives every record of `manager` among the first
/// five lines the new `password`, or appends a record when there is none,
/// creating the registry (mode 0600) if needed. Returns 0 when added, 1
/// when changed, or kEnrollFailed, kEnrollFull or kEnrollTooLong with the
/// registry unchanged.
[[nodiscard]] int enroll_manager(const char* manager, const char* password);
