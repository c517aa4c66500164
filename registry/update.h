// Registry updates: append, change a password, remove.
#pragma once

/// Appends a record for `manager` with `password`. Returns 0, or -1.
[[nodiscard]] int add_manager_key(const char* manager, const char* password);

/// Gives every record of `manager` the new password. Returns 0, or -1.
[[nodiscard]] int chg_manager_key(const char* manager, const char* password);

/// Removes the records of `manager` whose password equals `password`.
/// Returns 0 when one was removed, 1 when none was.
int del_manager_key(const char* manager, const char* password);
