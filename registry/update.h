// The registry updates: the three a manager's session orders (register,
// change password, deregister) and the removal local administration orders. Each holds the update
// lock for its whole length and replaces the registry whole; lines it does not own are carried over
// unchanged, however many, long or short they are.
#pragma once

#include "registry/result.h"

/// Appends a record of `manager` and `password` under a fresh key, creating
/// the registry (mode 0600) when there is none. Returns kRegistryDone (0);
/// kAddHasRecord, writing nothing, when one of the first five lines is a
/// record of the manager (the lock makes that check and the append one
/// step, so sessions racing from one address add one record); or
/// kRegistryFailed (-1) when nothing was written otherwise: the password is
/// longer than password_room(manager), the registry already holds five or
/// more lines (the record could never be found), or a file step failed.
[[nodiscard]] int add_manager_key(const char* manager, const char* password);

/// Gives every record of `manager` among the first five lines the new
/// `password`, each re-enciphered under a fresh key. Returns kRegistryDone
/// (0), or kRegistryFailed (-1) when nothing was rewritten: no record of the
/// manager there, the password is longer than password_room(manager), or a
/// file step failed.
[[nodiscard]] int chg_manager_key(const char* manager, const char* password);

/// Removes every record of `manager` among the first five lines whose
/// stored password equals `password` (compared in constant time), keeping
/// the registry as it stood in "manager.dat.bak". Returns kRegistryDone (0)
/// when a record was removed, kNothingRemoved (1) when none was (no such
/// record, another password, or a failed file step); then neither the
/// registry nor its backup has changed.
[[nodiscard]] int del_manager_key(const char* manager, const char* password);

/// Removes every record of `manager` among the first five lines whatever
/// its password, keeping the backup as del_manager_key does. Returns the
/// number of records removed (0: none, and no file changed), or
/// kRegistryFailed (-1) when a file step failed.
[[nodiscard]] int remove_manager_records(const char* manager);
