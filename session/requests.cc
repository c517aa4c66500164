#include "session/requests.h"

#include <cstring>

#include "channel/channel.h"
#include "log/forward.h"

namespace {

bool stopping = false;

}  // namespace

bool NoteStop(const MsgHeader& h) {
  if (h.type != kMsgStop) return false;
  stopping = true;
  return true;
}

bool AgentStopping() { return stopping; }

namespace {

// Waits for the answer of the kind `type`; anything else on the channel
// (there is nothing else while a request is outstanding) is passed over.
ssize_t Await(int channel, MsgType type, AnyMessage* m) {
  for (;;) {
    ssize_t n = channel_receive(channel, m, sizeof *m);
    if (n <= 0) return -1;
    if (m->h.type == type) return n;
    (void)NoteStop(m->h);
  }
}

}  // namespace

int SendRequest(int channel, MsgType type, uint32_t command, const char* text) {
  static TextRequest r;
  std::size_t len = strlen(text);
  if (len >= sizeof r.text) return -1;
  r.h.type = type;
  r.command = command;
  r.text_len = static_cast<uint32_t>(len);
  memcpy(r.text, text, len);
  LogForwardFlush();  // the session's records before its request
  int rc = channel_send(channel, &r, kTextRequestHead + len);
  // A password must not linger in a page this process keeps.
  explicit_bzero(r.text, len);
  return rc != 0 ? -1 : 0;
}

int Ask(int channel, MsgType type, uint32_t command, const char* text, int* value) {
  if (SendRequest(channel, type, command, text) != 0) return -1;
  AnyMessage m;
  if (Await(channel, kMsgStatus, &m) != static_cast<ssize_t>(sizeof(StatusMsg))) return -1;
  *value = m.status.value;
  return m.status.status;
}

int AskSignature(int channel, const TlsSignParts& parts, unsigned char* out, std::size_t size) {
  SignRequest r;
  if (parts.len > sizeof r.parts.data) return -1;
  r.h.type = kMsgSign;
  r.parts = parts;
  LogForwardFlush();
  if (channel_send(channel, &r, kSignRequestHead + parts.len) != 0) return -1;
  // The signature, or the refusal of a request the listener would not sign.
  AnyMessage m;
  ssize_t n;
  do {
    n = channel_receive(channel, &m, sizeof m);
    if (n <= 0) return -1;
    (void)NoteStop(m.h);
  } while (m.h.type != kMsgSignature && m.h.type != kMsgStatus);
  if (m.h.type != kMsgSignature || n < static_cast<ssize_t>(kSignatureReplyHead) ||
      m.signature.ok != 1 || m.signature.len > size ||
      static_cast<std::size_t>(n) != kSignatureReplyHead + m.signature.len)
    return -1;
  memcpy(out, m.signature.sig, m.signature.len);
  return static_cast<int>(m.signature.len);
}

namespace {
int signature_channel = -1;
}  // namespace

void UseChannelForSignatures(int channel) { signature_channel = channel; }

int SignOverChannel(const TlsSignParts& parts, unsigned char* out, std::size_t size) {
  if (signature_channel < 0) return -1;
  return AskSignature(signature_channel, parts, out, size);
}
