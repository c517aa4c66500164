// Administering the managers from the host itself (-m, -e, -x, -p): each acts
// on the registry, reports on standard output or error and returns the
// exit status; none starts the listener.
#pragma once

/// Most bytes of a password read for enrollment, before its line end.
inline constexpr int kEnrollPasswordMax = 254;

/// Reads the first line of standard input into `buf` (`size` bytes)
/// without its LF (or CR LF). Returns its length, or -1 when it does not
/// fit (the rest of the line is read all the same) or the read fails.
int ReadStdinLine(char* buf, int size);

/// -m: prints the registered managers' names. Returns 0, or 1 when the
/// registry cannot be read.
int ListManagers();

/// -e: enrolls `manager` (an IPv4 or IPv6 address, named as its sessions
/// are: "0:0::1" is "::1") with the password on the first line of standard
/// input, read without echo from a terminal. Returns 0, or 1 with a
/// message on standard error.
int EnrollManager(const char* manager);

/// Stores `password` for `name` (a normalised address) in the registry
/// and says so. Returns 0, or 1 with a message on standard error.
int StoreManagerPassword(const char* name, const char* password);

/// -x: removes every record of `manager` (an address named as for -e; any
/// other text taken as it is). Returns 0 when one was removed, 1 when none
/// was (with a message when a file step failed).
int RemoveManager(const char* manager);

/// -p: prints the stored password of `manager` (named as for -x) with no
/// line end, or nothing when it has no record.
void PrintManagerPassword(const char* manager);
