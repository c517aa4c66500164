#include "log/escape.h"

namespace {

constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

const char* escape_text(std::span<char> out, std::string_view text) {
  if (out.empty()) return "";
  std::size_t len = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    std::size_t need = IsControl(c) ? 4 : 1;
    if (len + need >= out.size()) break;
    if (need == 1) {
      out[len++] = ch;
    } else {
      out[len++] = '\\';
      out[len++] = 'x';
      out[len++] = kHex[c >> 4];
      out[len++] = kHex[c & 0xF];
    }
  }
  out[len] = '\0';
  return out.data();
}
