#include "session/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cipher/codec.h"
#include "common/globals.h"
#include "common/io.h"
#include "common/strings.h"
#include "log/log.h"
#include "registry/lookup.h"
#include "session/dispatch.h"

namespace {

// The lookup copies the stored password here; the session never reads it.
char manager_password[256];

}  // namespace

int SendPacket(const KeyTables* tables, const char* text) {
  LogPrint(log_file, LV_TRACE, "send packet [%s]\n", text);
  // encrypt_text terminates what it writes. Static, as the log's record:
  // fewer distinct stack pages for a new session process to fault in.
  static char cipher[kCipherWorkSize];
  encrypt_text(tables, text, cipher);
  LogPrint(log_file, LV_DEBUG, "[DEBUG] encrypt:%s\n", cipher);
  // MSG_NOSIGNAL: a peer that reset the connection ends the session through
  // the next receive instead of killing the process with SIGPIPE.
  size_t len = strlen(cipher);
  if (send_all(Acc, cipher, len, MSG_NOSIGNAL) < 0) return -1;
  return static_cast<int>(len);
}

int Agent(const char* manager) {
  LogPrint(log_file, LV_INFO, "Agent Starting ...\n");
  char key[kSessionKeySize] = {};
  if (get_manager_key(manager, manager_password, sizeof manager_password) == 1) {
    LogPrint(log_file, LV_INFO, "manager(%s) is active\n", manager);
    manager_active = 1;
  } else {
    LogPrint(log_file, LV_INFO, "not regist manager(%s)\n", manager);
    manager_active = 0;
  }
  memset(manager_password, 0, sizeof manager_password);
  make_session_key(key);

  static char line[kCommandSize + 1];
  int n = snprintf(line, sizeof line, "%s%s\n", kGreetingHead, key);
  if (send(Acc, line, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) {
    // Not fatal here: the receive loop finds the connection gone.
  }
  // The limit's end ends the process by the signal's default action: the
  // kernel closes the connection, and no handler has work to do.
  signal(SIGALRM, SIG_DFL);
  alarm(kSessionSeconds);

  for (int budget = kReceiveBudget; budget > 0; --budget) {
    ssize_t got = recv(Acc, line, kCommandSize, 0);
    if (got < 0) {
      perror("recv");
      break;
    }
    // A closed connection would give 0 bytes for every receive left.
    if (got == 0) break;
    // The received bytes and a terminator: all a command text needs, with
    // no need to clear the whole area (each page cleared is a page copied
    // in a freshly forked process).
    line[got] = '\0';
    if (chop_newline(line) == 0) continue;
    if (DoCommand(manager, line, key) == -1) break;
  }
  alarm(0);
  LogPrint(log_file, LV_DEBUG, "[DEBUG] Agent:end\n");
  return 0;
}
