// Administering the managers from the host itself (-m, -e, -x): each acts
// on the registry, reports on standard output or error and returns the
// exit status; none starts the listener.
#pragma once

/// Most bytes of a password read for enrollment, before its line end.
inline constexpr int kEnrollPasswordMax = 254;

/// -m: prints the registered managers' names. Returns 0, or 1 when the
/// registry cannot be read.
int ListManagers();

/// -e: enrolls `manager` (a dotted IPv4 address) with the password on the
/// first line of standard input, read without echo from a terminal.
/// Returns 0, or 1 with a message on standard error.
int EnrollManager(const char* manager);

/// -x: removes every record of `manager`. Returns 0 when one was removed,
/// 1 when none was (with a message when a file step failed).
int RemoveManager(const char* manager);
