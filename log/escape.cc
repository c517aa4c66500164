#include "log/escape.h"

#include <cstdio>
#include <cstring>

#include "common/outside_text.h"

namespace {

// Escapes as much of `text` as fits in `room` characters into `out` (which
// has room for them and a terminator), a character or its escapes whole.
// Returns the bytes of `text` taken; `*written` is the length written.
std::size_t Escape(char* out, std::size_t room, std::string_view text, std::size_t* written) {
  std::size_t len = 0, taken = 0;
  while (taken < text.size()) {
    OutsideChar c = outside_char(text.substr(taken));
    std::size_t need = c.escaped ? c.len * kHexEscapeSize : c.len;
    if (len + need > room) break;
    if (!c.escaped) {
      std::memcpy(out + len, text.data() + taken, c.len);
      len += c.len;
    } else {
      for (std::size_t i = 0; i < c.len; ++i) {
        hex_escape(static_cast<unsigned char>(text[taken + i]),
                   std::span<char, kHexEscapeSize>(out + len, kHexEscapeSize));
        len += kHexEscapeSize;
      }
    }
    taken += c.len;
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
