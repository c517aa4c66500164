#include "agent/user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/strings.h"

int SwitchUser(const char* name, uid_t current_uid) {
  passwd* entry = nullptr;
  setpwent();
  while ((entry = getpwent()) != nullptr) {
    if (name[0] != '\0' ? str_equal(entry->pw_name, name) : entry->pw_uid == current_uid) break;
  }
  if (entry == nullptr) {
    endpwent();
    if (name[0] != '\0') {
      fprintf(stderr, "User %s not found\n", name);
    } else {
      fprintf(stderr, "User (uid %u) not found\n", static_cast<unsigned>(current_uid));
    }
    return 6;
  }
  uid_t uid = entry->pw_uid;
  gid_t gid = entry->pw_gid;
  endpwent();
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
