#include "session/dispatch.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cipher/codec.h"
#include "common/globals.h"
#include "common/paths.h"
#include "common/strings.h"
#include "log/escape.h"
#include "log/log.h"
#include "protocol/commands.h"
#include "protocol/limits.h"
#include "registry/update.h"
#include "session/script.h"
#include "session/session.h"

namespace {

// Runs the command's script; returns the runner's result.
int RunMaintenance(const Command& c, const char* manager, const char* argument) {
  // The directory, a slash and the longest keyword ("deactivate").
  char path[sizeof kScriptDir + 16];
  snprintf(path, sizeof path, "%s/%s", kScriptDir, c.keyword);
  const char* argv[] = {c.keyword, manager, argument, nullptr};
  // The script has command_timeout of its own; the session's limit starts
  // again when it is done.
  alarm(0);
  int result = RunScript(path, argv);
  alarm(kSessionSeconds);
  return result;
}

}  // namespace

void SplitCommand(char* plain, char** word, char** argument) {
  *word = plain;
  char* space = strchr(plain, ' ');
  if (space == nullptr) {
    *argument = plain + strlen(plain);
    return;
  }
  *space = '\0';
  char* arg = space + 1;
  while (*arg == ' ') ++arg;
  size_t len = strlen(arg);
  while (len > 1 && (arg[len - 1] == ' ' || arg[len - 1] == '\r' || arg[len - 1] == '\n')) {
    arg[--len] = '\0';
  }
  *argument = arg;
}

int DoCommand(const char* manager, const char* text, const char* key) {
  KeyTables tables;
  make_key_tables(key, &tables);
  static char plain[kPlainTextSize];
  if (decrypt_text(&tables, text, plain) != 0) {
    LogPrint(log_file, LV_DEBUG, "Recv [%s]\n", kMask);
    LogPrint(log_file, LV_ERROR, "decryption error!\n");
    return -1;
  }
  chop_newline(plain);
  char* word;
  char* argument;
  SplitCommand(plain, &word, &argument);
  const Command* command = find_command(word);
  // The session key follows from the pid in every record's header, so the
  // cipher text of a password is as good as the password itself.
  bool secret = carries_password(command);
  // Peer text is escaped so that it can never start a record of its own,
  // and cut so that no command costs the log more than about a kilobyte.
  static char escaped[kLogTextSize];
  static char escaped_argument[kLogTextSize];
  LogPrint(log_file, LV_DEBUG, "Recv [%s]\n", secret ? kMask : escape_cut(escaped, text));

  char reply[kReplySize] = {};
  LogPrint(log_file, LV_COMMAND, "command:%s %s %s\n", escape_cut(escaped, word), manager,
           secret ? kMask : escape_cut(escaped_argument, argument));
  if (command && command->action == Action::kQuit) return -1;

  if (!manager_active) {
    if (command && command->action == Action::kActive && registration_closed) {
      // Only the host enrolls managers: nothing is written.
      LogPrint(log_file, LV_INFO, "registration closed: manager(%s) not registered\n", manager);
      snprintf(reply, sizeof reply, "%s", kReplyRegistrationError);
    } else if (command && command->action == Action::kActive) {
      // A peer registered since its lookup (by a session racing this one) is
      // answered as a registered manager's active is.
      int added = add_manager_key(manager, argument);
      snprintf(reply, sizeof reply, "%s",
               added == 0               ? kReplyRegistered
               : added == kAddHasRecord ? command->err
                                        : kReplyRegistrationError);
    } else {
      snprintf(reply, sizeof reply, "%s", kReplyNotActivated);
    }
  } else if (command == nullptr) {
    snprintf(reply, sizeof reply, "%s", kReplyInvalidCommand);
  } else {
    switch (command->action) {
      case Action::kActive:
        snprintf(reply, sizeof reply, "%s", command->err);
        break;
      case Action::kScript: {
        int result = RunMaintenance(*command, manager, argument);
        // A script that outran its time-out ends the session with no reply.
        if (result == kScriptTimedOut) return -1;
        if (result == 0) {
          snprintf(reply, sizeof reply, "%s", command->ok);
        } else if (command->err == kScanErrorFormat) {
          snprintf(reply, sizeof reply, kScanErrorFormat, result);
        } else {
          snprintf(reply, sizeof reply, "%s", command->err);
        }
        break;
      }
      case Action::kPasswd:
        snprintf(reply, sizeof reply, "%s",
                 chg_manager_key(manager, argument) == 0 ? command->ok : command->err);
        break;
      case Action::kDeactivate:
        snprintf(reply, sizeof reply, "%s",
                 del_manager_key(manager, argument) == 0 ? command->ok : command->err);
        break;
      case Action::kPing:
        snprintf(reply, sizeof reply, "%s", command->ok);
        break;
      case Action::kQuit:
        break;
    }
  }
  LogPrint(log_file, LV_COMMAND, "[CMD] %s\n", reply);
  SendPacket(&tables, reply);
  return 0;
}
