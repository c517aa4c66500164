/*
 * Tests the reading of an agent's greeting and replies. Tables and Encipher use the real codec, so
 * judge_reply gets cipher text just as an agent would send it. Each reply test feeds either a
 * whole cipher or a cut one, then checks the ReplyState it gets back.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "cipher/codec.h"

namespace {

KeyTables Tables(const char* key) {
  KeyTables t;
  make_key_tables(key, &t);
  return t;
}

// Builds the string from the codec's output up to its terminator, so its length is the cipher's
// symbol count.
std::string Encipher(const KeyTables& t, const std::string& text) {
  char out[kCipherTextSize];
  encrypt_text(&t, text.c_str(), out);
  return out;
}

TEST(ProtocolFrame, Greeting) {
  char key[kSessionKeySize] = "";
  // The key is the digits after the head, copied as kSessionKeySize - 1 bytes and then terminated.
  EXPECT_EQ(1, parse_greeting("READY 31415926\n", key));
  EXPECT_STREQ("31415926", key);
  // Every byte here fits its position, but fewer than kGreetingSize bytes have come, so each call
  // returns 0.
  for (const char* partial : {"", "R", "READY ", "READY 3141592", "READY 31415926"})
    EXPECT_EQ(0, parse_greeting(partial, key)) << partial;
  // One byte that misfits is enough for -1: a letter among the digits, "\r" where "\n" must be, or
  // any byte after the newline.
  for (const char* bad : {"X", "ready 31415926\n", "READY 3141592a\n", "READY 31415926\r",
                          "READY 31415926\nX", "READY  1415926\n", "220 smtp ready\r\n"})
    EXPECT_EQ(-1, parse_greeting(bad, key)) << bad;
}

TEST(ProtocolFrame, KnownReplyFromTheCipherVectors) {
  // The agent's "OK agent alive" under key 31415926.
  KeyTables t = Tables("31415926");
  char text[kReplyTextSize];
  EXPECT_EQ(ReplyState::kKnown, judge_reply(&t, "tEW167mH3kPL167k6VgP3", text));
  EXPECT_STREQ("OK agent alive", text);
}

TEST(ProtocolFrame, NoPrefixOfAKnownReplyIsTakenForWhole) {
  // Were one known text the start of another, a reply cut by the network
  // would end the wait early; each prefix must be partial or plausible.
  const char* texts[] = {"OK agent alive",
                         "OK update complete",
                         "ERR update error",
                         "OK upgrade complete",
                         "ERR upgrade error",
                         "OK scan complete",
                         "ERR -1 scan error",
                         "ERR 3 scan error",
                         "ERR 127 scan error",
                         "OK download complete",
                         "ERR download error",
                         "OK rollback complete",
                         "ERR rollback error",
                         "OK setup complete",
                         "ERR setup error",
                         "OK version complete",
                         "ERR version error",
                         "OK passwd complete",
                         "ERR passwd error",
                         "OK deactivate complete",
                         "ERR deactivate error",
                         "ERR already active",
                         "ERR invalid command",
                         "OK manager registration complete",
                         "ERR manager registration error",
                         "ERR not activation",
                         "OK stream on"};
  // Several keys, so that the rule holds for whatever tables a session gets.
  for (const char* key : {"00000000", "31415926", "99999999"}) {
    KeyTables t = Tables(key);
    for (const char* reply : texts) {
      std::string c = Encipher(t, reply);
      char text[kReplyTextSize];
      for (std::size_t n = 0; n < c.size(); ++n) {
        // A cut inside a triple returns kPartial before the known-text check, and a whole-triple
        // prefix such as "OK agent" can only be kPlausible.
        ReplyState s = judge_reply(&t, c.substr(0, n), text);
        EXPECT_TRUE(s == ReplyState::kPartial || s == ReplyState::kPlausible)
            << reply << " cut at " << n;
      }
      EXPECT_EQ(ReplyState::kKnown, judge_reply(&t, c, text)) << reply;
      EXPECT_STREQ(reply, text);
    }
  }
}

TEST(ProtocolFrame, RepliesThatAreNotKnownOrNotReplies) {
  KeyTables t = Tables("27182818");
  char text[kReplyTextSize];
  struct Case {
    std::string text;
    ReplyState state;
  } cases[] = {
      {"OK something new", ReplyState::kPlausible},
      {"ERR", ReplyState::kPlausible},
      {"ERR x scan error", ReplyState::kPlausible},
      {"ERR 12345678901 scan error", ReplyState::kPlausible},
      {"ER", ReplyState::kPartial},
      {"OX", ReplyState::kInvalid},
      {"hello", ReplyState::kInvalid},
      {"EXTRA", ReplyState::kInvalid},
      {"OK " + std::string(kReplyTextMax - 3, 'x'), ReplyState::kPlausible},
      {"OK " + std::string(kReplyTextMax - 2, 'x'), ReplyState::kInvalid},
  };
  // "ER" may still become "ERR", so it is partial. "ERR" alone is plausible but not known. An
  // eleven-digit number passes is_scan_error's ten-digit limit, and kReplyTextMax + 1 bytes of
  // text is refused.
  for (const Case& c : cases)
    EXPECT_EQ(c.state, judge_reply(&t, Encipher(t, c.text), text)) << c.text;

  std::string ok = Encipher(t, "OK agent alive");
  // A symbol outside its table is refused as soon as it arrives.
  for (std::size_t i = 0; i < 3; ++i) {
    // The odd symbol lands at position 3, 4 or 5. That is checked against pos1, pos2 or pos3 while
    // its triple is still incomplete.
    std::string bad = ok.substr(0, 3 + i) + (i == 0 ? "!" : "+");
    EXPECT_EQ(ReplyState::kInvalid, judge_reply(&t, bad, text)) << i;
  }
  std::string with_nul = ok;
  // The memchr check refuses a NUL before anything is deciphered.
  with_nul[4] = '\0';
  EXPECT_EQ(ReplyState::kInvalid, judge_reply(&t, with_nul, text));
  // Past kReplyCipherMax, the size check refuses the input first.
  EXPECT_EQ(ReplyState::kInvalid, judge_reply(&t, std::string(kReplyCipherMax + 3, 'A'), text));
}

TEST(ProtocolFrame, KnownTexts) {
  // 2147483647 has ten digits, the most is_scan_error accepts.
  for (const char* k : {"ERR 0 scan error", "ERR -1 scan error", "ERR 2147483647 scan error",
                        "ERR not activation", "OK manager registration complete"})
    EXPECT_TRUE(is_known_reply(k)) << k;
  // A lone "-" leaves no digits, and "ERR  scan error" is too short to hold a number.
  for (const char* k : {"ERR - scan error", "ERR  scan error", "ERR 1 scan errors",
                        "OK agent alive ", "ok agent alive", ""})
    EXPECT_FALSE(is_known_reply(k)) << k;
  // reply_is_ok looks only at the leading "OK".
  EXPECT_TRUE(reply_is_ok("OK agent alive"));
  EXPECT_FALSE(reply_is_ok("ERR invalid command"));
}

}  // namespace
