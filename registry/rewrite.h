// The one rewrite of the registry that every update goes through: under the
// update lock the registry is read line by line into a new file, each of
// its first five lines treated as the update's row of the rewrite table
// says, every later line carried over whole, and the new file put in the
// registry's place atomically.
#pragma once

#include "registry/result.h"

/// The updates, one row each in the rewrite table.
enum class Rewrite {
  kAdd,        // add_manager_key
  kChange,     // chg_manager_key
  kRemove,     // del_manager_key
  kRemoveAll,  // remove_manager_records
  kEnroll,     // enroll_manager
};

/// Does `update` for `manager`. `record` (`record_len` bytes, LF included)
/// is the record an add, change or enrolment writes; `password` the one a
/// removal's records must hold. An add or enrolment takes a missing
/// registry for an empty one; the others log its absence and fail. A pass
/// in which no record of the manager matched changes no file, unless the
/// update appends `record`. A removal keeps the registry as it stood in
/// "manager.dat.bak".
/// Returns the number of the manager's records replaced or removed (0 for
/// an add, and for an enrolment that appended), kAddHasRecord when an add
/// finds the manager's record, kEnrollFull when an add or enrolment finds
/// five lines and none of them the manager's, or kRegistryFailed when a
/// step failed (logged). On any negative result no file has changed.
[[nodiscard]] int rewrite_registry(Rewrite update, const char* manager, const char* password,
                                   const char* record, int record_len);
