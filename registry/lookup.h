// The registry of managers: lookup of a manager's stored password.
#pragma once

#include <cstddef>

#include "registry/result.h"

/// Looks `manager` up among the first five lines of the registry. Returns
/// kRecordFound (1) and copies its password (with terminator) into
/// `password` (`size` bytes) when found; 0 otherwise, leaving `password`
/// unchanged. A stored password
/// that does not fit into `size` bytes is no match. Keeps the registry's
/// mode 0600 (keep_private); never creates it, and takes no lock (updates
/// replace the file whole, so a lookup reads either the old registry or the
/// new one). A symbolic link or other non-regular file in the registry's
/// place is no registry (open_registry).
int get_manager_key(const char* manager, char* password, std::size_t size);

/// For -p: writes the manager's stored password to standard output with no
/// line end, or nothing when the manager has no record.
void print_manager_password(const char* manager);
