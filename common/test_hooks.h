// Shorter limits for tests: a test build may take a limit of seconds from
// its environment, so that a test need not wait a whole minute; a
// production build reads nothing and keeps the limit.
#pragma once

#include <cstdlib>

#include "common/config.h"

/// `fallback`, or in a test build the positive number in the environment
/// variable `name` when it holds one.
inline int LimitSeconds([[maybe_unused]] const char* name, int fallback) {
#if AGENT_TEST_ROOTS
  const char* v = getenv(name);
  int n = v != nullptr ? atoi(v) : 0;
  if (n > 0) return n;
#endif
  return fallback;
}
