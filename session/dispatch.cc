#include "session/dispatch.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cipher/codec.h"
#include "common/strings.h"
#include "log/escape.h"
#include "log/log.h"
#include "protocol/commands.h"
#include "protocol/limits.h"
#include "session/relay.h"
#include "session/requests.h"
#include "session/session.h"

namespace {

// The command table's index of `c`.
uint32_t IndexOf(const Command* c) { return static_cast<uint32_t>(c - kCommands); }

// Runs the command's script on the privileged side, its output relayed to
// the manager when it asked; returns the status, with the script's result
// in `*result`.
int RunMaintenance(Session* s, const Command& c, const char* argument, int* result) {
  // The script has command_timeout of its own; the session's limit starts
  // again when it is done.
  alarm(0);
  int status = s->stream ? RelayScript(s, IndexOf(&c), argument, result)
                         : Ask(s->channel, kMsgScript, IndexOf(&c), argument, result);
  alarm(kSessionSeconds);
  return status;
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

int DoCommand(Session* s, const char* text) {
  make_key_tables(s->key, &s->tables);
  const char* manager = s->manager;
  static char plain[kPlainTextSize];
  if (decrypt_text(&s->tables, text, plain) != 0) {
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

  int value = 0;
  if (!s->manager_active) {
    if (command && command->action == Action::kActive) {
      int status = Ask(s->channel, kMsgRegister, IndexOf(command), argument, &value);
      if (status < 0) return -1;
      snprintf(reply, sizeof reply, "%s",
               status == kStatusDone                ? kReplyRegistered
               : status == kStatusAlreadyRegistered ? command->err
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
        int status = RunMaintenance(s, *command, argument, &value);
        // A script that outran its time-out ends the session with no reply,
        // as does the loss of the privileged side.
        if (status < 0 || status == kStatusTimedOut) return -1;
        if (status == kStatusDone) {
          snprintf(reply, sizeof reply, "%s", command->ok);
        } else if (command->err == kScanErrorFormat) {
          snprintf(reply, sizeof reply, kScanErrorFormat, value);
        } else {
          snprintf(reply, sizeof reply, "%s", command->err);
        }
        break;
      }
      case Action::kPasswd:
      case Action::kDeactivate: {
        int status =
            Ask(s->channel, command->action == Action::kPasswd ? kMsgPasswd : kMsgDeactivate,
                IndexOf(command), argument, &value);
        if (status < 0) return -1;
        snprintf(reply, sizeof reply, "%s", status == kStatusDone ? command->ok : command->err);
        break;
      }
      case Action::kPing:
        snprintf(reply, sizeof reply, "%s", command->ok);
        break;
      case Action::kStream:
        // From now on each script's output comes before its reply.
        s->stream = true;
        snprintf(reply, sizeof reply, "%s", command->ok);
        break;
      case Action::kQuit:
        break;
    }
  }
  LogPrint(log_file, LV_COMMAND, "[CMD] %s\n", reply);
  SendPacket(s, reply);
  return 0;
}
