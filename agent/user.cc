#include "agent/user.h"

#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/lookup_child.h"

namespace {

// One account wanted from the walk.
struct Wanted {
  const char* name;  // "" for the account of `uid`
  uid_t uid;
  bool found;
  Account account;
};

struct AccountQuery {
  Wanted wanted[2];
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

// One line of the account database, "name:password:uid:gid:...": the walk
// ends once every wanted account is found.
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
  std::size_t name_len = static_cast<std::size_t>(name_end - line);
  bool all = true;
  for (Wanted& w : q->wanted) {
    bool match = w.name[0] != '\0'
                     ? name_len == strlen(w.name) && strncmp(line, w.name, name_len) == 0
                     : uid == w.uid;
    if (match && !w.found) {
      w.found = true;
      w.account = {static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
    }
    all = all && w.found;
  }
  return all ? 1 : 0;
}

void NotFound(const Wanted& w) {
  if (w.name[0] != '\0') {
    fprintf(stderr, "User %s not found\n", w.name);
  } else {
    fprintf(stderr, "User (uid %u) not found\n", static_cast<unsigned>(w.uid));
  }
}

}  // namespace

int LookUpUsers(const char* run_as, const char* session_user, uid_t current_uid, Account* run,
                Account* session) {
  // The whole database, entry by entry, as every name service lists it.
  AccountQuery query{{{run_as, current_uid, false, {}}, {session_user, current_uid, false, {}}}};
  static constexpr const char* kArgs[] = {"passwd", nullptr};
  if (RunGetent(kArgs, MatchAccount, &query) < 0) {
    fprintf(stderr, "agent: cannot read the account database: %s\n", strerror(errno));
    return 6;
  }
  const Wanted& r = query.wanted[0];
  const Wanted& s = query.wanted[1];
  if (!r.found) {
    NotFound(r);
    return 6;
  }
  // The sessions' user matters only to an agent that runs as root.
  if (!s.found && r.account.uid == 0) {
    NotFound(s);
    return 6;
  }
  *run = r.account;
  *session = s.account;
  return 0;
}

int SwitchUser(const char* name, const Account& run, uid_t current_uid) {
  uid_t uid = run.uid;
  gid_t gid = run.gid;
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

int CountProcessesOf(uid_t uid) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    long pid = strtol(e->d_name, nullptr, 10);
    if (pid <= 0) continue;
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%ld/status", pid);
    FILE* f = fopen(path, "re");
    if (f == nullptr) continue;  // ended meanwhile
    unsigned long real = 0, effective = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
      if (sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
        if (real == uid || effective == uid) ++count;
        break;
      }
    }
    fclose(f);
  }
  closedir(d);
  return count;
}
