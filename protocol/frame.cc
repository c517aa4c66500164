#include "protocol/frame.h"

#include <cstring>

#include "cipher/codec.h"
#include "protocol/commands.h"
#include "protocol/limits.h"

namespace {

constexpr std::size_t kGreetingHeadSize = sizeof kGreetingHead - 1;

bool starts_with(std::string_view s, std::string_view head) {
  return s.size() >= head.size() && s.substr(0, head.size()) == head;
}

// "ERR %d scan error" with a signed decimal number.
bool is_scan_error(std::string_view t) {
  constexpr std::string_view kHead = "ERR ", kTail = " scan error";
  if (!starts_with(t, kHead) || t.size() <= kHead.size() + kTail.size()) return false;
  if (t.substr(t.size() - kTail.size()) != kTail) return false;
  std::string_view num = t.substr(kHead.size(), t.size() - kHead.size() - kTail.size());
  if (num[0] == '-') num.remove_prefix(1);
  if (num.empty() || num.size() > 10) return false;
  for (char c : num)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

int parse_greeting(std::string_view bytes, char* key) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    bool fits = i < kGreetingHeadSize    ? c == kGreetingHead[i]
                : i < kGreetingSize - 1  ? (c >= '0' && c <= '9')
                : i == kGreetingSize - 1 ? c == '\n'
                                         : false;
    if (!fits) return -1;
  }
  if (bytes.size() < kGreetingSize) return 0;
  std::memcpy(key, bytes.data() + kGreetingHeadSize, kSessionKeySize - 1);
  key[kSessionKeySize - 1] = '\0';
  return 1;
}

bool is_known_reply(std::string_view text) {
  // The agent's own table: every fixed reply it can send.
  for (const Command& c : kCommands) {
    for (const char* r : {c.ok, c.err}) {
      if (r != nullptr && r != kScanErrorFormat && text == r) return true;
    }
  }
  for (const char* r : kOtherReplies)
    if (text == r) return true;
  return is_scan_error(text);
}

bool reply_is_ok(std::string_view text) { return starts_with(text, "OK"); }

ReplyState judge_reply(const KeyTables* tables, std::string_view cipher, char* text) {
  if (cipher.size() > kReplyCipherMax) return ReplyState::kInvalid;
  // No symbol is a NUL byte; one would also end the codec's input early.
  if (std::memchr(cipher.data(), '\0', cipher.size()) != nullptr) return ReplyState::kInvalid;
  std::size_t whole = cipher.size() - cipher.size() % 3;
  char in[kReplyCipherMax + 1];
  std::memcpy(in, cipher.data(), whole);
  in[whole] = '\0';
  // The codec wants room for its largest output whatever the input's size.
  char plain[kPlainTextSize];
  if (decrypt_text(tables, in, plain) != 0) return ReplyState::kInvalid;
  // A symbol outside its table is only found once its triple is whole.
  if (whole != cipher.size()) {
    for (std::size_t i = whole; i < cipher.size(); ++i) {
      const int8_t* pos = i % 3 == 0 ? tables->pos1 : i % 3 == 1 ? tables->pos2 : tables->pos3;
      if (pos[static_cast<unsigned char>(cipher[i])] < 0) return ReplyState::kInvalid;
    }
  }
  std::string_view t(plain);
  // A text that has begun otherwise can never become "OK..." or "ERR...".
  std::string_view head = t.substr(0, t.size() < 3 ? t.size() : 3);
  if (!starts_with("OK", head.substr(0, head.size() < 2 ? head.size() : 2)) &&
      !starts_with("ERR", head))
    return ReplyState::kInvalid;
  if (t.size() > kReplyTextMax) return ReplyState::kInvalid;
  if (whole != cipher.size()) return ReplyState::kPartial;
  if (!starts_with(t, "OK") && !starts_with(t, "ERR")) return ReplyState::kPartial;
  std::memcpy(text, plain, t.size() + 1);
  return is_known_reply(t) ? ReplyState::kKnown : ReplyState::kPlausible;
}
