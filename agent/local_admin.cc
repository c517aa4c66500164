#include "agent/local_admin.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/address.h"
#include "common/paths.h"
#include "common/strings.h"
#include "registry/admin.h"
#include "registry/lookup.h"
#include "registry/record.h"
#include "registry/update.h"

namespace {

// Reads the password, with echo off while standard input is a terminal.
int ReadPassword(char* buf, int size) {
  termios saved;
  bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    fputs("Password: ", stderr);
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  int n = ReadStdinLine(buf, size);
  if (terminal) {
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputs("\n", stderr);
  }
  return n;
}

}  // namespace

int ReadStdinLine(char* buf, int size) {
  int n = 0;
  bool fits = true;
  for (;;) {
    char c;
    ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || c == '\n') break;
    if (n < size - 1) {
      buf[n++] = c;
    } else {
      fits = false;  // read on to the line end, so no rest is left behind
    }
  }
  if (n > 0 && buf[n - 1] == '\r') --n;
  buf[n] = '\0';
  return fits ? n : -1;
}

int ListManagers() {
  if (list_managers(stdout) < 0) {
    fprintf(stderr, "agent: could not read the manager registry\n");
    return 1;
  }
  return 0;
}

int EnrollManager(const char* manager) {
  // Stored under the name its sessions will look up: "0:0::1" is "::1".
  char name[kManagerNameSize];
  if (normalise_name(manager, name) < 0) {
    char shown[kEchoSize];
    fprintf(stderr, "agent: not an IPv4 or IPv6 address: '%s'\n", echo_text(shown, manager));
    return 1;
  }
  char password[kEnrollPasswordMax + 2];
  int len = ReadPassword(password, sizeof password);
  if (len == 0) {
    fprintf(stderr, "agent: empty password\n");
    return 1;
  }
  if (len < 0) {
    fprintf(stderr, "agent: password too long (%zu bytes at most for manager %s)\n",
            password_room(name), name);
    return 1;
  }
  return StoreManagerPassword(name, password);
}

int StoreManagerPassword(const char* name, const char* password) {
  switch (enroll_manager(name, password)) {
    case kRegistryDone:
      printf("manager %s enrolled\n", name);
      return 0;
    case kEnrollChanged:
      printf("manager %s: password changed\n", name);
      return 0;
    case kEnrollRefused:
      // The network's rule: a session trims the blanks around its argument,
      // so such a password could never be given back for passwd or deactivate.
      fprintf(stderr, "agent: the password is refused: %s\n", password_fault(password));
      return 1;
    case kEnrollTooLong:
      fprintf(stderr, "agent: password too long (%zu bytes at most for manager %s)\n",
              password_room(name), name);
      return 1;
    case kEnrollFull:
      fprintf(stderr, "agent: the manager registry is full (%d records)\n", kMaxRecords);
      return 1;
    default:
      fprintf(stderr, "agent: could not update the manager registry\n");
      return 1;
  }
}

int RemoveManager(const char* manager) {
  // An address is removed by the name its sessions have; any other text
  // as it is, so that a record no session could own can still be removed.
  char name[kManagerNameSize];
  if (normalise_name(manager, name) >= 0) manager = name;
  // Without a registry there is nothing to remove, and nothing failed.
  int removed =
      access(kRegistryPath, F_OK) != 0 && errno == ENOENT ? 0 : remove_manager_records(manager);
  if (removed < 0) {
    fprintf(stderr, "agent: could not update the manager registry\n");
    return 1;
  }
  char shown[kEchoSize];
  echo_text(shown, manager);
  if (removed == 0) {
    fprintf(stderr, "agent: no record of manager '%s'\n", shown);
    return 1;
  }
  printf("manager %s removed (%d record%s)\n", shown, removed, removed == 1 ? "" : "s");
  return 0;
}

void PrintManagerPassword(const char* manager) {
  char name[kManagerNameSize];
  print_manager_password(normalise_name(manager, name) >= 0 ? name : manager);
}
