// Records of refusals that a flood could repeat without end: at most one
// record per kind per interval, each saying how many were held back.
#pragma once

/// The kinds of records that are limited, each on its own.
enum LimitedRecord {
  kRecTotalLimit,
  kRecPeerLimit,
  kRecNotAllowed,
  kRecHandshake,
  // Out of descriptors, processes or buffers: a flood meets it once per
  // connection or request.
  kRecNoResources,
  kLimitedRecords
};

/// Seconds between two records of one kind.
inline constexpr int kRateLimitSeconds = 10;

/// Maps the counters on a page shared by every process forked afterwards,
/// so that session processes and the listener count together. Call once,
/// before any fork. Returns 0, or -1 when the page cannot be mapped (each
/// process then counts for itself).
int InitRateLimit();

/// Writes the record (as LogPrint on log_file) unless one of the same kind
/// was written less than kRateLimitSeconds ago; a held-back record is only
/// counted. A written record ends with the number held back since the last
/// one, when there were any. `kind` out of range is treated as
/// kRecTotalLimit.
void LogLimited(int kind, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
