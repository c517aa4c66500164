// Serialising registry updates and replacing the registry atomically: an
// update writes "manager_new.dat" beside the registry and renames it over
// the registry, so a reader always finds one of the two whole.
#pragma once

#include "common/fd.h"

/// Takes the update lock (flock on the data directory, which stays put
/// while the registry file is replaced) and returns the directory, open;
/// the lock lasts until it is closed. Not ok on failure (logged).
UniqueFd lock_registry();

/// Creates "manager_new.dat" afresh with mode 0600 for writing, removing a
/// file a killed update left there. Call with the lock held. Not ok on
/// failure (logged).
UniqueFd create_new_registry();

/// Makes the written new file the registry: fsync, close, and when
/// `keep_backup` link the current registry as "manager.dat.bak" first;
/// then rename over the registry and fsync the directory `dir`. On failure
/// (logged) removes the new file and leaves the registry as it was.
/// Returns 0 or -1.
[[nodiscard]] int commit_new_registry(int dir, UniqueFd new_file, bool keep_backup);

/// Removes an unused new file (after a failure, or when nothing changed).
void discard_new_registry(UniqueFd new_file);
