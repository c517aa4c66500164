#include "monitor/monitor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "common/globals.h"
#include "common/paths.h"
#include "log/escape.h"
#include "log/log.h"
#include "monitor/script.h"
#include "monitor/worker.h"
#include "protocol/commands.h"
#include "protocol/limits.h"
#include "registry/update.h"
#include "transport/tls_server.h"

namespace {

constexpr int kCommandCount = static_cast<int>(sizeof kCommands / sizeof kCommands[0]);

// Sends an answer without ever waiting: the listener serves every session,
// and a session that does not read its answers (one that has been taken
// over, say) must not stop it. Such a session ends. Returns the next step.
int Send(const MonitorSession* s, const void* m, std::size_t size) {
  if (channel_send(s->channel, m, size, nullptr, 0, MSG_DONTWAIT) == 0) return kMonitorRead;
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    LogPrint(log_file, LV_ERROR, "the session of manager(%s) reads no answers: it ends\n",
             s->manager);
  return kMonitorEnd;
}

int Answer(const MonitorSession* s, int32_t status, int32_t value = 0) {
  StatusMsg m{{kMsgStatus}, status, value};
  return Send(s, &m, sizeof m);
}

int Refuse(MonitorSession* s, const char* why) {
  LogPrint(log_file, LV_ERROR, "refused a request of manager(%s): %s\n", s->manager, why);
  return Answer(s, kStatusRefused);
}

// The text of a text request, terminated, when the message is whole and
// holds no NUL (a command's text never does); null otherwise.
const char* TextOf(const TextRequest& r, std::size_t len, char* out) {
  if (len < kTextRequestHead || r.text_len >= kPlainTextSize ||
      len != kTextRequestHead + r.text_len || memchr(r.text, '\0', r.text_len) != nullptr)
    return nullptr;
  memcpy(out, r.text, r.text_len);
  out[r.text_len] = '\0';
  return out;
}

// A byte a script's argument must not hold: the controls, but the tab that
// separates words like the blank.
bool HasControlByte(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// --- The jobs, run in a worker with the request's text (checked). ---

int RegisterJob(const MonitorSession* s, uint32_t, const char* password, int32_t* value) {
  *value = 0;
  int rc = add_manager_key(s->manager, password);
  if (rc == kAddHasRecord) return kStatusAlreadyRegistered;
  return rc == kRegistryDone ? kStatusDone : kStatusFailed;
}

int PasswdJob(const MonitorSession* s, uint32_t, const char* password, int32_t* value) {
  *value = 0;
  return chg_manager_key(s->manager, password) == kRegistryDone ? kStatusDone : kStatusFailed;
}

int DeactivateJob(const MonitorSession* s, uint32_t, const char* password, int32_t* value) {
  *value = 0;
  return del_manager_key(s->manager, password) == kRegistryDone ? kStatusDone : kStatusFailed;
}

// Runs the command's script, its output relayed to the session's channel
// when `relay`, followed by its end.
int RunCommandScript(const MonitorSession* s, uint32_t command, const char* argument,
                     int32_t* value, bool relay) {
  const Command& c = kCommands[command];
  // The folder, a slash and the longest keyword.
  char path[sizeof kScriptDir + 16];
  snprintf(path, sizeof path, "%s/%s", kScriptDir, c.keyword);
  const char* argv[] = {c.keyword, s->manager, argument, nullptr};
  ScriptRun run;
  run.relay = relay ? s->channel : -1;
  int result = RunScript(path, argv, &run);
  if (run.relay >= 0) {
    ScriptEndMsg end{{kMsgScriptEnd}, static_cast<int32_t>(run.end.how), run.end.value, run.end.ms};
    // Before the worker answers: the session reads the end, then the status.
    (void)channel_send(run.relay, &end, sizeof end);
  }
  *value = result;
  if (result == kScriptTimedOut) return kStatusTimedOut;
  return result == 0 ? kStatusDone : kStatusFailed;
}

int ScriptJob(const MonitorSession* s, uint32_t command, const char* argument, int32_t* value) {
  return RunCommandScript(s, command, argument, value, false);
}

int ScriptStreamJob(const MonitorSession* s, uint32_t command, const char* argument,
                    int32_t* value) {
  return RunCommandScript(s, command, argument, value, true);
}

// Signs the session's handshake: only a server's handshake content, built
// here from the parts the session sends (transport/tls_sign.h), once.
int Sign(MonitorSession* s, const SignRequest& r, std::size_t len) {
  // One handshake per session, and one signature per handshake: a request
  // that is refused counts as the one.
  if (s->signed_handshake) return Refuse(s, "a second handshake signature");
  s->signed_handshake = true;
  SignatureReply reply;
  const char* why = nullptr;
  int size = monitor_signature(r, len, &reply, &why);
  if (size < 0) return Refuse(s, why);
  const TlsScheme* scheme = tls_scheme_find(r.parts.scheme);
  LogPrint(log_file, LV_DEBUG, "[DEBUG] signed the %s of session %d of manager(%s) with %s\n",
           tls_sign_content_name(r.parts.content), static_cast<int>(s->pid), s->manager,
           scheme != nullptr ? scheme->name : "?");
  return Send(s, &reply, static_cast<std::size_t>(size));
}

}  // namespace

int monitor_signature(const SignRequest& r, std::size_t len, SignatureReply* reply,
                      const char** why) {
  *reply = SignatureReply{};
  reply->h.type = kMsgSignature;
  const char* refusal = "a malformed signature request";
  int n = -1;
  if (len >= kSignRequestHead && r.parts.len <= kTlsSignDataMax &&
      len == kSignRequestHead + r.parts.len)
    n = tls_key_sign(r.parts, reply->sig, &refusal);
  if (n <= 0) {
    if (why != nullptr) *why = refusal;
    return -1;
  }
  reply->ok = 1;
  reply->len = static_cast<uint32_t>(n);
  return static_cast<int>(kSignatureReplyHead + reply->len);
}

int monitor_message(MonitorSession* s, const AnyMessage& m, std::size_t len) {
  if (len < sizeof(MsgHeader)) return Refuse(s, "a malformed request");
  if (m.h.type == kMsgFilterKill) {
    if (len == sizeof(FilterKillMsg))
      LogPrint(log_file, LV_ERROR,
               "session %d of manager(%s) was killed by the system-call filter: system call %d\n",
               m.kill.pid, s->manager, m.kill.syscall);
    return kMonitorRead;
  }
  if (s->worker != 0) return Refuse(s, "a request while one is outstanding");
  // Each receive of the session is one command at most: so many requests.
  if (++s->requests > kReceiveBudget) return Refuse(s, "more requests than the session's budget");
  if (m.h.type == kMsgSign) return Sign(s, m.sign, len);

  static char text[kPlainTextSize];
  const char* arg = nullptr;
  int (*job)(const MonitorSession*, uint32_t, const char*, int32_t*) = nullptr;
  switch (m.h.type) {
    case kMsgRegister:
    case kMsgPasswd:
    case kMsgDeactivate:
    case kMsgScript:
    case kMsgScriptStream:
      arg = TextOf(m.text, len, text);
      if (arg == nullptr) return Refuse(s, "a malformed request");
      break;
    default:
      return Refuse(s, "a request of an unknown kind");
  }
  switch (m.h.type) {
    case kMsgRegister:
      if (s->registered) return Refuse(s, "registration of a registered manager");
      if (registration_closed) {
        // Only the host enrolls managers: nothing is written.
        LogPrint(log_file, LV_INFO, "registration closed: manager(%s) not registered\n",
                 s->manager);
        return Answer(s, kStatusRegistrationClosed);
      }
      job = RegisterJob;
      break;
    case kMsgPasswd:
      if (!s->registered) return Refuse(s, "a password change of an unregistered manager");
      job = PasswdJob;
      break;
    case kMsgDeactivate:
      if (!s->registered) return Refuse(s, "deregistration of an unregistered manager");
      job = DeactivateJob;
      break;
    case kMsgScript:
    case kMsgScriptStream: {
      if (!s->registered) return Refuse(s, "a script for an unregistered manager");
      uint32_t c = m.text.command;
      if (c >= static_cast<uint32_t>(kCommandCount) || kCommands[c].action != Action::kScript)
        return Refuse(s, "a script that is not a maintenance command");
      if (HasControlByte(arg)) {
        // Outside text: escaped so that it stays inside its record, and cut.
        static char escaped[kLogTextSize];
        LogPrint(log_file, LV_ERROR,
                 "refused script %s of manager(%s): its argument holds a control byte: %s\n",
                 kCommands[c].keyword, s->manager, escape_cut(escaped, arg));
        return Answer(s, kStatusRefused, -1);
      }
      job = m.h.type == kMsgScriptStream ? ScriptStreamJob : ScriptJob;
      break;
    }
  }
  if (StartWorker(s, job, m.text.command, arg) != 0) return Answer(s, kStatusFailed, -1);
  return kMonitorWorker;
}

int monitor_worker_done(MonitorSession* s, const StatusMsg* result) {
  if (s->worker_result >= 0) close(s->worker_result);
  s->worker_result = -1;
  s->worker = 0;
  if (result == nullptr) {
    // A worker that died without a word leaves its session nothing to
    // wait for: it ends.
    LogPrint(log_file, LV_ERROR, "the worker of manager(%s) ended without a result\n", s->manager);
    return kMonitorEnd;
  }
  return s->gone ? kMonitorEnd : kMonitorRead;
}
