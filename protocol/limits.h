// The wire's sizes and time limits, the greeting's form and the mask that
// stands for a password in a log. The agent enforces them; a manager keeps
// within them.
#pragma once

#include <cstddef>

#include "cipher/codec.h"
#include "cipher/key.h"

/// Receive area: one command of at most 8192 bytes and a terminator.
inline constexpr std::size_t kCommandSize = 8192;
/// Receives per session; the 1001st reply is the last.
inline constexpr int kReceiveBudget = 1001;
/// Seconds a session may last after its greeting, and after each
/// maintenance command.
inline constexpr unsigned kSessionSeconds = 60;

/// Longest plain command: its cipher text (3 symbols for every 2 bytes) must
/// fit the agent's receive, which is what the codec enciphers at most.
inline constexpr std::size_t kCommandTextMax = kCipherMaxTextBytes;
static_assert(kCommandTextMax / 2 * 3 <= kCommandSize);

/// Reply area of the agent: text and terminator.
inline constexpr std::size_t kReplySize = 512;

/// The greeting: "READY ", the session key's eight digits, a line feed.
inline constexpr char kGreetingHead[] = "READY ";
inline constexpr std::size_t kGreetingSize = sizeof kGreetingHead - 1 + kSessionKeySize - 1 + 1;

/// Stands in a log wherever a password, or a text it can be deciphered
/// from, would stand.
inline constexpr char kMask[] = "********";
