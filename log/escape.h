// Text from outside (a peer, a script) made fit for one log record.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

/// Room for an escaped text that came in one receive: every byte may take
/// four characters.
inline constexpr std::size_t kEscapedSize = 4 * 8192 + 1;

/// Copies `text` into `out` with every control byte (0x00-0x1F, 0x7F)
/// written as "\xNN", so the text can never start a record of its own.
/// Always terminates `out` (when it has room); a text that does not fit is
/// cut at a whole character or escape. Returns out.data(), for use as a
/// "%s" argument.
const char* escape_text(std::span<char> out, std::string_view text);
