/*
 * Plays the manager's side of a connection. Open dials and reads the greeting, whose key builds
 * the cipher tables, and the send calls then encipher a command and read its reply. Each reply is
 * judged as its bytes arrive: a known reply returns at once, and a plausible one waits for the
 * line to go quiet. An invalid or cut-short reply comes back as kNoReply, or as a broken Streamed.
 */
#include "testing/manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cipher/codec.h"
#include "protocol/frame.h"
#include "protocol/limits.h"
#include "protocol/stream.h"
#include "testing/test_support.h"

namespace testing_support {

Manager::~Manager() {
  if (fd >= 0) close(fd);
}

// Reads exactly kGreetingSize bytes. If the greeting does not parse, it returns -1 and leaves
// `tables` and `greeting` untouched.
int ReadGreeting(int fd, KeyTables* tables, std::string* greeting) {
  std::string text = ReadN(fd, kGreetingSize);
  char key[kSessionKeySize];
  if (parse_greeting(text, key) != 1) return -1;
  make_key_tables(key, tables);
  if (greeting) *greeting = std::move(text);
  return 0;
}

bool Manager::Open(int port, const char* source) {
  fd = Connect(port, source);
  if (fd < 0) return false;
  return ReadGreeting(fd, &tables, &greeting) == 0;
}

std::string Manager::Encipher(const std::string& plain) const {
  char out[kCipherTextSize];
  encrypt_text(&tables, plain.c_str(), out);
  return out;
}

std::string ReadReply(int fd, const KeyTables* tables, int timeout_ms) {
  std::string cipher;
  char text[kReplyTextSize];
  ReplyState state = ReplyState::kPartial;
  for (;;) {
    // A text the reader does not know is whole once the line is quiet.
    pollfd p{fd, POLLIN, 0};
    int wait = state == ReplyState::kPlausible ? kReplyQuietMs : timeout_ms;
    if (poll(&p, 1, wait) != 1) break;
    char buf[kReplyCipherMax + 1];
    // The read size shrinks as cipher grows, so at most kReplyCipherMax + 1 bytes collect. Once
    // that many are in, recv is asked for 0 bytes, returns 0, and the loop ends.
    ssize_t n = recv(fd, buf, kReplyCipherMax + 1 - cipher.size(), 0);
    if (n <= 0) break;
    cipher.append(buf, static_cast<std::size_t>(n));
    state = judge_reply(tables, cipher, text);
    if (state == ReplyState::kKnown) return text;
    if (state == ReplyState::kInvalid) return kNoReply;
  }
  // A plausible text ended by the quiet wait is taken as the reply. Otherwise an empty line gives
  // "" and leftover bytes give kNoReply.
  if (state == ReplyState::kPlausible) return text;
  return cipher.empty() ? "" : kNoReply;
}

std::string Manager::ReadReply(int timeout_ms) {
  return testing_support::ReadReply(fd, &tables, timeout_ms);
}

Streamed Manager::SendStreamed(const std::string& plain, int timeout_ms) {
  Streamed out;
  if (SendAll(fd, Encipher(plain)) != 0) return out;
  StreamReader reader;
  std::string cipher;
  char text[kReplyTextSize];
  ReplyState state = ReplyState::kPartial;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int wait = state == ReplyState::kPlausible ? kReplyQuietMs : timeout_ms;
    if (poll(&p, 1, wait) != 1) break;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::string_view in(buf, static_cast<std::size_t>(n));
    // Frames until the reply begins; the reply's bytes after that.
    while (cipher.empty() && !in.empty()) {
      StreamFrame f;
      int rc = stream_read(&reader, &tables, &in, &f);
      if (rc == 1) out.frames.emplace_back(f.kind, std::string(f.text));
      // On 2, the rest of `in` becomes the reply's cipher, and once cipher holds bytes no more
      // frames are parsed.
      if (rc == 2) break;
      if (rc < 0) {
        out.broken = true;
        return out;
      }
    }
    if (in.empty()) continue;
    cipher.append(in);
    state = judge_reply(&tables, cipher, text);
    if (state == ReplyState::kKnown) {
      out.reply = text;
      return out;
    }
    if (state == ReplyState::kInvalid) {
      out.broken = true;
      return out;
    }
  }
  if (state == ReplyState::kPlausible) out.reply = text;
  // Reply bytes that never became plausible mark the exchange broken. A time-out before any reply
  // leaves it unbroken, with an empty reply.
  if (state == ReplyState::kPartial && !cipher.empty()) out.broken = true;
  return out;
}

std::string Manager::SendRaw(const std::string& raw, int timeout_ms) {
  if (SendAll(fd, raw) != 0) return "";
  return ReadReply(timeout_ms);
}

}  // namespace testing_support
