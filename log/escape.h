// Text from outside (a peer, a script) made fit for one log record.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

/// Most escaped characters that one piece of outside text takes in a
/// record. A command carries a few such pieces, so its records stay near a
/// kilobyte whatever it carries.
inline constexpr std::size_t kLogTextMax = 256;
/// Longest mark after a cut text, "...(N more bytes)", N of any size_t.
inline constexpr std::size_t kCutMarkMax = sizeof "...( more bytes)" - 1 + 20;
/// Room for what escape_cut writes: the text, its mark and a terminator.
inline constexpr std::size_t kLogTextSize = kLogTextMax + kCutMarkMax + 1;

/// Copies `text` into `out` with every byte of the characters that
/// common/outside_text.h escapes (C0 and C1 controls, DEL, the Unicode
/// direction and separator controls) and every byte that is not valid
/// UTF-8 written as "\xNN", so the text can never start a record of its
/// own nor reorder what a reader of the log sees. Always terminates `out`
/// (when it has room); a text that does not fit is cut before a character
/// (or its escapes) that would not fit whole. Returns out.data(), for use
/// as a "%s" argument.
const char* escape_text(std::span<char> out, std::string_view text);

/// Writes `text` escaped as escape_text does, cut to at most kLogTextMax
/// bytes before a character (or its escapes) that would not fit whole; a
/// cut text is followed by "...(N more bytes)", N counting the bytes of
/// `text` left out. Returns out.data(), for use as a "%s" argument.
const char* escape_cut(std::span<char, kLogTextSize> out, std::string_view text);
