#pragma once

#include <sys/types.h>

/// Takes on the run-as user `name` ("" = the account of `current_uid`).
/// Returns 0 when the process may go on, else the exit status to end with
/// after its message has been written.
int SwitchUser(const char* name, uid_t current_uid);
