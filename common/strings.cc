#include "common/strings.h"

#include <climits>
#include <cstring>

int copy_string(std::span<char> dst, std::string_view src) {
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
    if (value > static_cast<long long>(INT_MAX) + 1) {
      value = static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}
