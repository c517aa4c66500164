// The agent's command set and every reply text it sends. The dispatcher
// answers from this table, and a manager knows a reply is whole when it
// deciphers to one of these texts, so both read the one copy.
#pragma once

#include <strings.h>

#include <string_view>

enum class Action { kQuit, kActive, kScript, kPasswd, kDeactivate, kPing, kStream };

struct Command {
  const char* keyword;
  Action action;
  const char* ok;   // reply on success, or null
  const char* err;  // reply on failure, or null; for scan a format with the result
};

/// The one failure reply that carries a number: the scan script's result.
inline constexpr char kScanErrorFormat[] = "ERR %d scan error";

/// The word that asks for the output of the session's scripts, and the
/// agent's yes (an agent without the stream answers it as any unknown word).
inline constexpr char kStreamWord[] = "stream";
inline constexpr char kReplyStreamOn[] = "OK stream on";

/// A registered manager's commands, in the order they are matched ("quit"
/// comes first and is the same for everyone). A word matches a keyword when
/// it begins with it, letter case ignored.
inline constexpr Command kCommands[] = {
    {"quit", Action::kQuit, nullptr, nullptr},
    {"active", Action::kActive, nullptr, "ERR already active"},
    {"update", Action::kScript, "OK update complete", "ERR update error"},
    {"upgrade", Action::kScript, "OK upgrade complete", "ERR upgrade error"},
    {"scan", Action::kScript, "OK scan complete", kScanErrorFormat},
    {"download", Action::kScript, "OK download complete", "ERR download error"},
    {"rollback", Action::kScript, "OK rollback complete", "ERR rollback error"},
    {"setup", Action::kScript, "OK setup complete", "ERR setup error"},
    {"version", Action::kScript, "OK version complete", "ERR version error"},
    {"passwd", Action::kPasswd, "OK passwd complete", "ERR passwd error"},
    {"deactivate", Action::kDeactivate, "OK deactivate complete", "ERR deactivate error"},
    {"ping", Action::kPing, "OK agent alive", nullptr},
    // Asks for the output of the session's scripts (protocol/stream.h).
    {kStreamWord, Action::kStream, kReplyStreamOn, nullptr},
};

/// Replies outside the table.
inline constexpr char kReplyRegistered[] = "OK manager registration complete";
inline constexpr char kReplyRegistrationError[] = "ERR manager registration error";
inline constexpr char kReplyNotActivated[] = "ERR not activation";
inline constexpr char kReplyInvalidCommand[] = "ERR invalid command";
inline constexpr const char* kOtherReplies[] = {kReplyRegistered, kReplyRegistrationError,
                                                kReplyNotActivated, kReplyInvalidCommand};

/// The command a word names: the first keyword the word begins with, letter
/// case ignored; null when none does.
inline const Command* find_command(std::string_view word) {
  for (const Command& c : kCommands) {
    std::string_view k(c.keyword);
    if (word.size() >= k.size() && strncasecmp(word.data(), k.data(), k.size()) == 0) return &c;
  }
  return nullptr;
}

/// True for the commands that run a maintenance script.
inline bool runs_script(const Command* c) { return c && c->action == Action::kScript; }

/// True for the commands whose argument is a password; their argument never
/// reaches a log.
inline bool carries_password(const Command* c) {
  return c && (c->action == Action::kActive || c->action == Action::kPasswd ||
               c->action == Action::kDeactivate);
}
