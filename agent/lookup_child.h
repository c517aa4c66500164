// Name-service look-ups, run by the system's getent in a short-lived child.
#pragma once

#include <cstddef>

/// Longest line of getent's output that is handed on, line end excluded.
inline constexpr std::size_t kLookupLineMax = 1023;

/// Runs getent with `args` (the database, then its keys; null-terminated)
/// in a child process and hands each line of its output, without its line
/// end, to `on_line(line, context)` until that returns 1. Longer lines than
/// kLookupLineMax are skipped. Returns getent's exit status (0, or 2 for a
/// key that was not found), 0 once on_line has returned 1, or -1 when
/// getent could not be run (errno set).
///
/// The listener never runs the name services itself: glibc loads them as
/// shared modules that would stay mapped, and be copied at every fork, for
/// the listener's whole life.
int RunGetent(const char* const args[], int (*on_line)(const char* line, void* context),
              void* context);
