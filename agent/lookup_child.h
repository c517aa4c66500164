// Name-service lookups run in a short-lived child process.
#pragma once

#include <cstddef>

/// Runs `lookup(result, arg)` in a forked child and copies the `size` bytes
/// it leaves in `result` back into the caller's `result`; when no child can
/// be run, runs it in this process instead. The account and host look-ups
/// of the start-up load name-service modules (and the libraries they need)
/// that would otherwise stay resident in the listener for its whole life.
void RunLookup(void (*lookup)(void* result, const void* arg), const void* arg, void* result,
               std::size_t size);
