#include "agent/user.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/lookup_child.h"

namespace {

struct AccountQuery {
  const char* name;
  uid_t current_uid;
  int found;
  uid_t uid;
  gid_t gid;
};

// Reads a decimal id ending at `end` (a ':'); -1 when it is anything else.
int ReadId(const char* p, const char* end, unsigned long* id) {
  if (p == end) return -1;
  unsigned long n = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9' || n > 0xFFFFFFFFUL / 10) return -1;
    n = n * 10 + static_cast<unsigned long>(*p - '0');
  }
  *id = n;
  return 0;
}

// One line of the account database, "name:password:uid:gid:...": the
// named user, or the current user id when the name is empty, ends the walk.
int MatchAccount(const char* line, void* context) {
  auto* q = static_cast<AccountQuery*>(context);
  const char* name_end = strchr(line, ':');
  const char* uid_start = name_end ? strchr(name_end + 1, ':') : nullptr;
  const char* uid_end = uid_start ? strchr(uid_start + 1, ':') : nullptr;
  const char* gid_end = uid_end ? strchr(uid_end + 1, ':') : nullptr;
  unsigned long uid = 0, gid = 0;
  if (gid_end == nullptr || ReadId(uid_start + 1, uid_end, &uid) != 0 ||
      ReadId(uid_end + 1, gid_end, &gid) != 0)
    return 0;
  bool match = q->name[0] != '\0'
                   ? static_cast<std::size_t>(name_end - line) == strlen(q->name) &&
                         strncmp(line, q->name, static_cast<std::size_t>(name_end - line)) == 0
                   : uid == q->current_uid;
  if (!match) return 0;
  q->found = 1;
  q->uid = static_cast<uid_t>(uid);
  q->gid = static_cast<gid_t>(gid);
  return 1;
}

}  // namespace

int SwitchUser(const char* name, uid_t current_uid) {
  // The whole database, entry by entry, as every name service lists it.
  AccountQuery query{name, current_uid, 0, 0, 0};
  static constexpr const char* kArgs[] = {"passwd", nullptr};
  if (RunGetent(kArgs, MatchAccount, &query) < 0) {
    fprintf(stderr, "agent: cannot read the account database: %s\n", strerror(errno));
    return 6;
  }
  if (!query.found) {
    if (name[0] != '\0') {
      fprintf(stderr, "User %s not found\n", name);
    } else {
      fprintf(stderr, "User (uid %u) not found\n", static_cast<unsigned>(current_uid));
    }
    return 6;
  }
  uid_t uid = query.uid;
  gid_t gid = query.gid;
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
