// agentctl's session reader against a hostile agent: the input is what the
// agent sends (greeting, stream frames, replies), written to a loopback
// connection that agentctl's session reads as it reads a real agent. Its
// first byte picks the command, whether the script's output is asked for
// and whether the rest is sent as it is or spoken as an agent speaks: a
// greeting, then pieces (split at NUL bytes) each sent enciphered with the
// greeting's key, as a reply (first byte 'R') or a stream frame of the
// kind its first byte names. Nothing may crash or overrun; the session
// ends ready, done or failed, and a reply it took is terminated inside its
// buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agentctl/wire.h"
#include "cipher/codec.h"
#include "cipher/key.h"
#include "common/address.h"
#include "protocol/stream.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "reply_fuzz: %s\n", what);
  abort();
}

// One loopback listener for the whole run, as the hostile agent's port.
int Listener(SockAddr* where) {
  static int fd = -1;
  static SockAddr addr{};
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.in.sin_family = AF_INET;
    addr.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr.in;
    Check(fd >= 0 && bind(fd, &addr.sa, len) == 0 && listen(fd, 16) == 0 &&
              getsockname(fd, &addr.sa, &len) == 0,
          "no loopback listener");
  }
  *where = addr;
  return fd;
}

constexpr const char* kCommands[] = {"ping", "update", "scan", "passwd secret", "version"};

// What an agent keyed "12345678" would send for `data`: the greeting, then
// each NUL-separated piece enciphered as a reply or a stream frame.
std::string Speak(std::string_view data) {
  static KeyTables tables;
  static bool made = false;
  if (!made) {
    make_key_tables("12345678", &tables);
    made = true;
  }
  std::string out = "READY 12345678\n";
  static char cipher[kCipherTextSize];
  static char frame[kStreamFrameMax];
  while (!data.empty()) {
    std::size_t end = data.find('\0');
    std::string piece(data.substr(0, end));
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    if (piece.empty()) continue;
    std::string_view text = std::string_view(piece).substr(1);
    if (piece[0] == 'R') {
      encrypt_text(&tables, std::string(text).c_str(), cipher);
      out += cipher;
    } else {
      int n = stream_frame(&tables, text.substr(0, kStreamPieceMax), piece[0], frame);
      if (n > 0) out.append(frame, static_cast<std::size_t>(n));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  SockAddr dest;
  int lis = Listener(&dest);
  static Conn c;  // large: kept between runs, as a fleet keeps its own
  c.want_stream = (data[0] & 0x80) != 0;
  const char* command = kCommands[(data[0] & 0x3F) % (sizeof kCommands / sizeof kCommands[0])];
  int64_t now = now_ms();
  if (wire_start(&c, dest, nullptr, Timeouts{1000, 1000}, now) != 0) return 0;
  int agent = accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
  Check(agent >= 0, "accept");
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string spoken;
  if ((data[0] & 0x40) != 0) {
    spoken = Speak(rest);
    rest = spoken;
  }
  // The agent's bytes at once, then its end: a reader that waits for more
  // meets the end, never a time-out.
  size_t sent = 0;
  while (sent < rest.size()) {
    ssize_t n = send(agent, rest.data() + sent, rest.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(agent, SHUT_WR);
  bool sent_command = false;
  for (int step = 0; step < 10000; ++step) {
    if (c.phase == Phase::kReady && !sent_command) {
      wire_send(&c, command, now_ms());
      sent_command = true;
      continue;
    }
    if (c.phase == Phase::kReady || c.phase == Phase::kDone || c.phase == Phase::kFailed) break;
    pollfd p{c.fd.get(), wire_events(&c), 0};
    int n = poll(&p, 1, 100);
    wire_step(&c, n > 0 ? p.revents : 0, now_ms());
  }
  Check(c.phase == Phase::kReady || c.phase == Phase::kDone || c.phase == Phase::kFailed ||
            c.phase == Phase::kReceiving || c.phase == Phase::kGreeting,
        "a session in a phase it cannot be left in");
  if (c.has_reply) Check(memchr(c.reply, '\0', sizeof c.reply) != nullptr, "reply not terminated");
  char err[256];
  if (c.phase == Phase::kFailed) wire_error_text(&c, err);
  wire_close(&c);
  close(agent);
  return 0;
}
