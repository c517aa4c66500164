// Small string helpers shared by every subsystem.
#pragma once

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
