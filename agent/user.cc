#include "agent/user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/lookup_child.h"
#include "common/strings.h"

namespace {

struct AccountQuery {
  const char* name;
  uid_t current_uid;
};

struct Account {
  int found;
  uid_t uid;
  gid_t gid;
};

// Reads the account database entry by entry for the named user, or for the
// current user id when the name is empty.
void FindAccount(void* result, const void* arg) {
  const auto* q = static_cast<const AccountQuery*>(arg);
  auto* a = static_cast<Account*>(result);
  *a = Account{0, 0, 0};
  setpwent();
  while (passwd* entry = getpwent()) {
    if (q->name[0] != '\0' ? str_equal(entry->pw_name, q->name) : entry->pw_uid == q->current_uid) {
      *a = Account{1, entry->pw_uid, entry->pw_gid};
      break;
    }
  }
  endpwent();
}

}  // namespace

int SwitchUser(const char* name, uid_t current_uid) {
  AccountQuery query{name, current_uid};
  Account account;
  RunLookup(FindAccount, &query, &account, sizeof account);
  if (!account.found) {
    if (name[0] != '\0') {
      fprintf(stderr, "User %s not found\n", name);
    } else {
      fprintf(stderr, "User (uid %u) not found\n", static_cast<unsigned>(current_uid));
    }
    return 6;
  }
  uid_t uid = account.uid;
  gid_t gid = account.gid;
  if (uid == current_uid) return 0;
  if (current_uid != 0) {
    printf("agent: If you want to change the user, you should execute it as root. !\n");
    return 11;
  }
  // Group first, while we still may; drop root's supplementary groups too,
  // and refuse to go on as root if any step fails.
  if (setgroups(1, &gid) != 0 || setregid(gid, gid) != 0 || setreuid(uid, uid) != 0) {
    fprintf(stderr, "agent: cannot switch to user %s: %s\n", name, strerror(errno));
    return 12;
  }
  return 0;
}
