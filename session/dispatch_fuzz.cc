// Arbitrary deciphered command lines, and arbitrary received bytes, through
// DoCommand: one reply or the end of the session, never a crash or overrun.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "channel/channel.h"
#include "channel/messages.h"
#include "cipher/codec.h"
#include "log/log.h"
#include "session/dispatch.h"

namespace {

constexpr char kKey[] = "31415926";
int peer = -1;
Session session;

// The privileged side, played by a child: every request is answered as
// failed, so that each command still gets its reply.
void Answerer(int channel) {
  AnyMessage m;
  for (;;) {
    ssize_t n = channel_receive(channel, &m, sizeof m);
    if (n <= 0) _exit(0);
    StatusMsg reply{{kMsgStatus}, kStatusFailed, -1};
    if (channel_send(channel, &reply, sizeof reply) != 0) _exit(0);
  }
}

void Setup() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) __builtin_trap();
  session.Acc = sv[0];
  session.link.fd = sv[0];
  peer = sv[1];
  fcntl(peer, F_SETFL, O_NONBLOCK);
  int ch[2];
  if (channel_pair(ch) != 0) __builtin_trap();
  if (fork() == 0) {
    // Only its own end: the fuzzer's end closing is its end.
    close(ch[0]);
    close(sv[0]);
    close(sv[1]);
    Answerer(ch[1]);
  }
  close(ch[1]);
  session.channel = ch[0];
  snprintf(session.manager, sizeof session.manager, "127.0.0.9");
  snprintf(session.key, sizeof session.key, "%s", kKey);
  log_mask = 0;
}

void Drain() {
  char buf[4096];
  while (read(peer, buf, sizeof buf) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size == 0) return 0;
  session.manager_active = data[0] & 1;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  input = input.substr(0, input.find('\0'));
  if (input.size() > kPlainMaxBytes) input.resize(kPlainMaxBytes);

  if (data[0] & 2) {
    // As received: bytes that need not be cipher text at all.
    DoCommand(&session, input.c_str());
  } else {
    KeyTables tables;
    make_key_tables(kKey, &tables);
    static char cipher[kCipherTextSize];
    encrypt_text(&tables, input.c_str(), cipher);
    DoCommand(&session, cipher);
  }
  alarm(0);  // a maintenance command re-arms the session's limit
  Drain();
  return 0;
}
