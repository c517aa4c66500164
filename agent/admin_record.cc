#include "agent/admin_record.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/lookup_child.h"
#include "common/paths.h"
#include "common/strings.h"
#include "log/log.h"

void InvokingUser(char* out, int size) {
  // sudo names who asked; root's own name would hide it.
  const char* sudo_user = getenv("SUDO_USER");
  if (sudo_user != nullptr && sudo_user[0] != '\0') {
    snprintf(out, static_cast<std::size_t>(size), "%s (sudo)", sudo_user);
    return;
  }
  // The name services run in getent, as everywhere in the agent: the plain
  // agent is linked statically and loads none of them.
  snprintf(out, static_cast<std::size_t>(size), "uid %u", static_cast<unsigned>(getuid()));
  char uid[16];
  snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(getuid()));
  const char* args[] = {"passwd", uid, nullptr};
  struct Target {
    char* out;
    int size;
  } target = {out, size};
  (void)RunGetent(
      args,
      [](const char* line, void* context) {
        auto* t = static_cast<Target*>(context);
        std::size_t name = strcspn(line, ":");
        if (name > 0)
          snprintf(t->out, static_cast<std::size_t>(t->size), "%.*s", static_cast<int>(name), line);
        return 1;
      },
      &target);
}

void AdminRecord(const char* log_target, const char* format, ...) {
  char what[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(what, sizeof what, format, ap);
  va_end(ap);
  char user[256];
  InvokingUser(user, sizeof user);
  // The user's name comes from the environment: escaped like any outside text.
  char shown[kEchoSize];
  echo_text(shown, user);
  FILE* saved = log_file;
  if (InitLog(log_target != nullptr ? log_target : kDefaultLogPath) != 0) {
    log_file = saved;
    return;
  }
  LogPrint(log_file, LV_INFO, "local administration by %s: %s\n", shown, what);
  CloseLog(log_file);
  log_file = saved;
}
