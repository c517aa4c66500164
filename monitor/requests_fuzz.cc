// The privileged side's judgement of a session's requests: a sequence of
// arbitrary messages through monitor_message, as a hostile session would
// send them, with a stand-in worker that traps unless the request is one
// the listener may grant that session (registration only while not
// registered, the rest only when registered, a maintenance script's command
// with an argument free of control bytes, a whole and terminated text) and
// unless one request at a time is out. Nothing runs and no file is
// written; refusals are answered on the session's channel, drained here.
//
// Input: a byte of flags (bit 0 the session was registered, bit 1
// registration closed), then messages, each a 16-bit length (little
// endian) and that many bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "channel/messages.h"
#include "common/globals.h"
#include "monitor/monitor.h"
#include "monitor/worker.h"
#include "protocol/commands.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "requests_fuzz: %s\n", what);
  abort();
}

// The message being judged, for the stand-in worker.
const AnyMessage* current = nullptr;
std::size_t current_len = 0;

bool HasControl(const char* t) {
  for (; *t != '\0'; ++t) {
    auto c = static_cast<unsigned char>(*t);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

// The stand-in for the worker that would fork: checks the grant instead.
int StartWorker(MonitorSession* s, WorkerJob job, uint32_t command, const char* text) {
  Check(job != nullptr && current != nullptr, "a worker without a request");
  Check(s->worker == 0, "a second worker for one session");
  const TextRequest& r = current->text;
  uint32_t type = current->h.type;
  Check(current_len == kTextRequestHead + r.text_len && r.text_len < kPlainTextSize,
        "a worker for a request whose length does not hold its text");
  Check(strlen(text) == r.text_len && memcmp(text, r.text, r.text_len) == 0,
        "a worker given other text than the request's");
  Check(command == r.command, "a worker given another command");
  switch (type) {
    case kMsgRegister:
      Check(!s->registered && !registration_closed,
            "registration granted to a registered "
            "manager or while closed");
      break;
    case kMsgPasswd:
    case kMsgDeactivate:
      Check(s->registered, "a registry change granted to an unregistered manager");
      break;
    case kMsgScript:
    case kMsgScriptStream:
      Check(s->registered, "a script granted to an unregistered manager");
      Check(command < sizeof kCommands / sizeof kCommands[0] &&
                kCommands[command].action == Action::kScript,
            "a script granted for a command that has none");
      Check(!HasControl(text), "a script granted an argument with a control byte");
      break;
    default:
      Check(false, "a worker for a request of another kind");
  }
  s->worker = 1;  // never signalled: the stand-in is no process
  s->worker_result = -1;
  return 0;
}

void monitor_keep_descriptor(int) {}

// The stand-in worker has no reply to end a session after.
void monitor_end_after_reply() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  MonitorSession s;
  s.channel = pair[0];
  s.registered = (data[0] & 1) != 0;
  registration_closed = (data[0] & 2) != 0;
  snprintf(s.manager, sizeof s.manager, "192.0.2.7");
  static AnyMessage m;
  size_t at = 1;
  while (at + 2 <= size) {
    size_t len = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    if (len > size - at) len = size - at;
    if (len > sizeof m) len = sizeof m;
    memset(&m, 0, sizeof m);
    memcpy(&m, data + at, len);
    at += len;
    current = &m;
    current_len = len;
    int next = monitor_message(&s, m, len);
    current = nullptr;
    Check(next == kMonitorRead || next == kMonitorWorker || next == kMonitorEnd,
          "monitor_message: an unknown next step");
    Check((next == kMonitorWorker) == (s.worker != 0), "a worker step without a worker");
    // Answers go to the session: drained so that none is refused for want
    // of room.
    char answer[sizeof(AnyMessage)];
    while (recv(pair[1], answer, sizeof answer, MSG_DONTWAIT) > 0) {
    }
    if (next == kMonitorEnd) break;
    if (next == kMonitorWorker) {
      StatusMsg done{{kMsgStatus}, kStatusDone, 0};
      Check(monitor_worker_done(&s, &done) != kMonitorWorker, "a worker after its end");
      Check(s.worker == 0, "a worker still out after its end");
    }
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
