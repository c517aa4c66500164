#include "agent/user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/lookup_child.h"
#include "common/io.h"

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

long ProcessUid(pid_t pid, long* effective) {
  // Without stdio: the listener's heap stays as small as it was.
  char path[64], text[4096];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read_full(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  // "Uid:" and the real, effective, saved and file-system ids. Parsed by
  // hand: the scanf family is much code for a listener to fault in.
  const char* at = strstr(text, "\nUid:");
  if (at == nullptr) return -1;
  char* end = nullptr;
  long real = strtol(at + 5, &end, 10);
  if (end == at + 5) return -1;
  if (effective != nullptr) *effective = strtol(end, nullptr, 10);
  return real;
}

int CountProcessesOf(uid_t uid) {
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int count = 0;
  alignas(8) char buf[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      long pid = strtol(e->d_name, nullptr, 10);
      long effective = -1;
      // A process that ended meanwhile counts for nothing.
      long real = pid > 0 ? ProcessUid(static_cast<pid_t>(pid), &effective) : -1;
      if (real == static_cast<long>(uid) || effective == static_cast<long>(uid)) ++count;
    }
  }
  close(dir);
  return count;
}
