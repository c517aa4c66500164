/*
 * Bounded copying, trimming, comparison, integer parsing, echoing and line splitting over fixed
 * buffers and views. copy_string and echo_text leave terminated text in any non-empty span,
 * parse_int clamps instead of overflowing, and next_setting_line consumes its input view, so
 * callers loop on it until it returns false.
 */
#include "common/strings.h"

#include <climits>
#include <cstdio>
#include <cstring>

int copy_string(std::span<char> dst, std::string_view src) {
  // The terminator needs one byte past the text, so a 5-byte text needs a span of 6.
  if (src.size() + 1 > dst.size()) {
    if (!dst.empty()) dst[0] = '\0';
    return -1;
  }
  std::memcpy(dst.data(), src.data(), src.size());
  dst[src.size()] = '\0';
  return 0;
}

int chop_newline(char* s) {
  size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
  return static_cast<int>(n);
}

bool str_equal(const char* a, const char* b) {
  size_t la = std::strlen(a);
  return la == std::strlen(b) && std::memcmp(a, b, la) == 0;
}

int parse_int(const char* s) {
  // The blanks isspace() accepts in the C locale, as atoi skips them.
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long long value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    value = value * 10 + (*s - '0');
    // Holding the value at INT_MAX + 1 lets a negative value negate to exactly INT_MIN, and
    // further digits can no longer overflow the long long.
    if (value > static_cast<long long>(INT_MAX) + 1) {
      value = static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (negative) value = -value;
  // Only a positive value can still be INT_MAX + 1 here; it becomes INT_MAX.
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

const char* echo_text(std::span<char> out, std::string_view text) {
  // Escaped bytes shown before the cut; with the mark, well within kEchoSize.
  constexpr std::size_t kShown = 64;
  constexpr char kHex[] = "0123456789abcdef";
  if (out.empty()) return "";
  std::size_t len = 0, used = 0;
  for (; used < text.size(); ++used) {
    auto c = static_cast<unsigned char>(text[used]);
    bool plain = c >= 0x20 && c < 0x7F && c != '\\';
    std::size_t need = plain ? 1 : 4;
    // A four-byte escape that would pass 64 is dropped whole, and the >= keeps one byte of out for
    // the terminator.
    if (len + need > kShown || len + need >= out.size()) break;
    if (plain) {
      out[len++] = static_cast<char>(c);
    } else {
      out[len++] = '\\';
      out[len++] = 'x';
      out[len++] = kHex[c >> 4];
      out[len++] = kHex[c & 0xF];
    }
  }
  out[len] = '\0';
  if (used < text.size()) {
    std::span<char> rest = out.subspan(len);
    snprintf(rest.data(), rest.size(), "...(%zu more bytes)", text.size() - used);
  }
  return out.data();
}

bool next_setting_line(std::string_view* text, int* line_no, std::string_view* line) {
  while (!text->empty()) {
    ++*line_no;
    std::size_t end = text->find('\n');
    std::string_view l = text->substr(0, end);
    *text = end == std::string_view::npos ? std::string_view() : text->substr(end + 1);
    std::size_t first = l.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || l[first] == '#') continue;
    *line = l.substr(first, l.find_last_not_of(" \t\r") - first + 1);
    return true;
  }
  return false;
}
