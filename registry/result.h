// What the registry's functions return. They return int, as every function
// of the house does; these are its values, one set for the room, and each
// function's contract says which of them it returns. The lookup's and a
// removal's results are fixed numbers (1 is "found" for the one, "nothing
// removed" for the other), so 1 carries a name for each function that
// returns it.
#pragma once

enum RegistryResult : int {
  /// The update was made (enroll_manager: the manager's record added).
  kRegistryDone = 0,
  /// Nothing changed: a file step failed (logged), or the update was refused.
  kRegistryFailed = -1,
  /// add_manager_key: the manager has a record among the first five lines;
  /// nothing written.
  kAddHasRecord = -2,
  /// enroll_manager: five lines already, none of them the manager's record.
  kEnrollFull = -3,
  /// enroll_manager: a password over password_room(manager) bytes.
  kEnrollTooLong = -4,
  /// enroll_manager: a password that password_fault refuses.
  kEnrollRefused = -5,
  /// enroll_manager: a file step failed (logged).
  kEnrollFailed = kRegistryFailed,
  /// enroll_manager: every record of the manager holds the new password.
  kEnrollChanged = 1,
  /// del_manager_key: no record removed, and no file changed.
  kNothingRemoved = 1,
  /// get_manager_key: the manager has a record (0 when it has none).
  kRecordFound = 1,
};
