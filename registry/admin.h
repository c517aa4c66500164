// Administration of the registry on the host itself: listing the managers
// and enrolling one without a session. Enrollment takes the same lock and
// replaces the file the same way as a session's update, so both can run at
// once.
#pragma once

#include <cstdio>

#include "registry/result.h"

/// Writes the name of each record among the first five lines to `out`, one
/// a line, in registry order, an IPv6 name without its brackets; never a
/// password. Bytes outside printable ASCII are written as \xNN. Returns the
/// number of names, 0 when there is no registry, kRegistryFailed (-1) when
/// it cannot be read.
int list_managers(FILE* out);

/// Under the update lock, gives every record of `manager` among the first
/// five lines the new `password`, or appends a record when there is none,
/// creating the registry (mode 0600) if needed. Returns kRegistryDone (0)
/// when added, kEnrollChanged (1) when changed, or kEnrollFailed,
/// kEnrollFull, kEnrollTooLong or kEnrollRefused (password_fault) with the
/// registry unchanged.
[[nodiscard]] int enroll_manager(const char* manager, const char* password);
