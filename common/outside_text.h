// Which characters of outside text (from a peer, an agent, a script) are
// never shown as they are: one set for the daemon's log records and for
// agentctl's terminal and JSON output, so that both ends agree on what a
// hostile text cannot do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

/// One range of code points that outside text never shows as it is.
struct EscapedRange {
  uint32_t first, last;
};

/// C0 controls; DEL and the C1 controls (terminals obey some as ESC
/// codes); the Arabic letter mark, LRM and RLM, the line and paragraph
/// separators, the embeddings and overrides, and the isolates: each
/// reorders or breaks what is shown after it, so that a text could read
/// as something else than the bytes it holds.
inline constexpr EscapedRange kEscapedRanges[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x061C, 0x061C}, {0x200E, 0x200F},
    {0x2028, 0x2029}, {0x202A, 0x202E}, {0x2066, 0x2069},
};

/// The character at the start of a text as outside_char reads it.
struct OutsideChar {
  /// Bytes it takes (at least 1).
  std::size_t len;
  /// True when those bytes are written escaped: a code point of
  /// kEscapedRanges, or a byte that begins no valid UTF-8 character (then
  /// len is 1).
  bool escaped;
  /// Its code point; kNotUtf8 for a byte that begins no valid character.
  uint32_t code;
};

/// The code of a byte that is not (the start of) valid UTF-8.
inline constexpr uint32_t kNotUtf8 = 0xFFFFFFFF;

/// True when `code` lies in kEscapedRanges.
bool outside_code_escaped(uint32_t code);

/// Reads the character at the start of `text`, which is not empty. Valid
/// UTF-8 is the shortest form of a code point up to U+10FFFF that is no
/// UTF-16 surrogate; anything else, an overlong form or a sequence cut at
/// the end of `text` among them, is one byte that begins no character.
OutsideChar outside_char(std::string_view text);

/// Room for one escaped byte, "\xNN", without a terminator.
inline constexpr std::size_t kHexEscapeSize = 4;

/// Writes "\xNN" for `byte` (lower-case hex) into `out`, no terminator.
void hex_escape(unsigned char byte, std::span<char, kHexEscapeSize> out);
