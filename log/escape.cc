#include "log/escape.h"

#include <cstdio>

namespace {

constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
constexpr char kHex[] = "0123456789abcdef";

// Escapes as much of `text` as fits in `room` characters into `out` (which
// has room for them and a terminator). Returns the bytes of `text` taken;
// `*written` is the length written.
std::size_t Escape(char* out, std::size_t room, std::string_view text, std::size_t* written) {
  std::size_t len = 0, taken = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    std::size_t need = IsControl(c) ? 4 : 1;
    if (len + need > room) break;
    if (need == 1) {
      out[len++] = ch;
    } else {
      out[len++] = '\\';
      out[len++] = 'x';
      out[len++] = kHex[c >> 4];
      out[len++] = kHex[c & 0xF];
    }
    ++taken;
  }
  out[len] = '\0';
  *written = len;
  return taken;
}

}  // namespace

const char* escape_text(std::span<char> out, std::string_view text) {
  if (out.empty()) return "";
  std::size_t len;
  (void)Escape(out.data(), out.size() - 1, text, &len);
  return out.data();
}

const char* escape_cut(std::span<char, kLogTextSize> out, std::string_view text) {
  std::size_t len;
  std::size_t taken = Escape(out.data(), kLogTextMax, text, &len);
  // The count is of the text's own bytes, so a reader knows how much the
  // peer sent, not how long its escaped form would have been.
  if (taken < text.size()) {
    snprintf(out.data() + len, out.size() - len, "...(%zu more bytes)", text.size() - taken);
  }
  return out.data();
}
