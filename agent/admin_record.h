// A trail of who changed the agent's managers from the host itself: -e,
// -x, -K and --enroll each leave one record in the agent's log.
#pragma once

/// Writes an LV_INFO record "local administration by USER: WHAT" to the
/// agent's log (-l's target when given, else the default file). USER is
/// SUDO_USER when set, else the real user's name (or uid). Best effort: a
/// log that cannot be opened loses the record, never the change.
void AdminRecord(const char* log_target, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/// The invoking user as AdminRecord names it, into `out`.
void InvokingUser(char* out, int size);
