// Small string helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

/// Copies `src` and a terminator into `dst`. Returns 0, or -1 when `dst`
/// cannot hold them; `dst` then holds the empty text (if it has room at all).
[[nodiscard]] int copy_string(std::span<char> dst, std::string_view src);

/// Removes every CR and LF at the end of the terminated text `s`, in place.
/// Returns the remaining length.
int chop_newline(char* s);

/// True when the two terminated texts have the same length and bytes.
bool str_equal(const char* a, const char* b);

/// Reads a decimal integer as atoi does (leading blanks, a sign, digits; 0
/// without digits), saturating at the int range instead of overflowing.
int parse_int(const char* s);

/// Room for a text echoed in an error message: echo_text's cut, its mark
/// and a terminator.
inline constexpr std::size_t kEchoSize = 128;

/// Writes `text` for an error message into `out` (kEchoSize bytes suffice):
/// control bytes, the backslash and bytes above 0x7E as "\xNN", cut after
/// 64 bytes of that with the number of the text's own bytes left out
/// ("...(5336 more bytes)"), so that a long or hostile value neither floods
/// nor drives the terminal. Returns out.data(), for "%s".
const char* echo_text(std::span<char> out, std::string_view text);

/// Takes the next line of a settings file off the front of `text` that is
/// neither blank nor a comment ("#" first), trimmed of blanks, tabs and a
/// CR, into `line`; `line_no` counts every line taken, from 1. Returns
/// false at the end of the text.
bool next_setting_line(std::string_view* text, int* line_no, std::string_view* line);
