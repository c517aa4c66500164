#pragma once

#include <sys/types.h>

/// An account's ids.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

/// Looks up the run-as user `run_as` ("" = the account of `current_uid`)
/// and the sessions' user `session_user`, in one walk of the account
/// database; the sessions' user must exist when the run-as user is root
/// (otherwise no session takes it on). Returns 0, or the exit status to end
/// with (6) after its message.
int LookUpUsers(const char* run_as, const char* session_user, uid_t current_uid, Account* run,
                Account* session);

/// Takes on `run`, the account named `name`. Returns 0 when the process may
/// go on, else the exit status to end with after its message has been
/// written (11: a change asked of a process that is not root; 12: the
/// change failed).
int SwitchUser(const char* name, const Account& run, uid_t current_uid);

/// The real user of process `pid` (its effective one in `*effective` when
/// not null), read from /proc; -1 when it cannot be read.
long ProcessUid(pid_t pid, long* effective = nullptr);

/// Processes that run as `uid` (real or effective user) now, read from
/// /proc; -1 when it cannot be read.
int CountProcessesOf(uid_t uid);
