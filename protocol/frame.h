// What arrives from an agent: the clear greeting and the enciphered
// replies. The wire has no framing of its own, so a reply is judged by what
// its bytes decipher to (see docs/protocol.md, "Reading a reply"). Every
// manager reads them here: agentctl, the tests' manager, the TLS client's
// check for an agent that speaks plain text.
#pragma once

#include <cstddef>
#include <string_view>

#include "cipher/key.h"
#include "protocol/limits.h"

/// Longest reply text the agent writes.
inline constexpr std::size_t kReplyTextMax = kReplySize - 1;
/// Reply text area: text and terminator.
inline constexpr std::size_t kReplyTextSize = kReplyTextMax + 1;
/// Most cipher symbols one reply can take: 3 for every 2 bytes, padded.
inline constexpr std::size_t kReplyCipherMax = (kReplyTextMax + 1) / 2 * 3;
/// How long a reply that deciphers to "OK..."/"ERR..." but is not one of the
/// agent's known texts may stay silent before it is taken as whole: longer
/// than a lost segment's retransmission, so that a known reply cut by the
/// network ("OK" first) is not taken for a short one.
inline constexpr int kReplyQuietMs = 1000;

/// Checks the bytes received so far against the greeting. Returns 1 when
/// `bytes` is a whole greeting (its key is then written to `key`, 9 bytes),
/// 0 when it is a proper beginning of one, -1 when it cannot be one.
int parse_greeting(std::string_view bytes, char* key);

/// How far a reply has arrived.
enum class ReplyState {
  kPartial,    ///< more bytes are needed
  kKnown,      ///< one of the agent's reply texts: complete
  kPlausible,  ///< begins "OK" or "ERR" but is not a known text: complete
               ///< once the line stays quiet, or the agent closes
  kInvalid,    ///< cannot be (the beginning of) a reply
};

/// Judges the cipher bytes of one reply received so far, with the session's
/// tables. For kKnown and kPlausible the deciphered text is in `text`
/// (kReplyTextSize bytes); otherwise `text` holds nothing useful.
ReplyState judge_reply(const KeyTables* tables, std::string_view cipher, char* text);

/// True when `text` is one of the texts the agent replies with (including
/// "ERR <number> scan error").
bool is_known_reply(std::string_view text);

/// True when a reply text reports success ("OK" at its start).
bool reply_is_ok(std::string_view text);
