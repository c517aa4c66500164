/*
 * Turns a script's output into frames and back. stream_frame takes a piece of text plus one kind
 * byte, two bytes at a time. It complements each 16-bit pair and writes it as a triple of symbols
 * between the mark and a line feed. stream_read gathers a frame's symbols in a StreamReader across
 * as many reads as it takes. Once the line feed comes, it deciphers the frame the same way and
 * splits off the last byte as the kind. format_script_end and parse_script_end write and read the
 * "WORD VALUE MS" text of an end frame, both through kEndWords.
 */
#include "protocol/stream.h"

#include <cstdio>
#include <cstring>

#include "cipher/codec.h"

namespace {

struct EndWord {
  ScriptEndHow how;
  std::string_view word;
};
// The one table both format_script_end and parse_script_end search, so a word listed here is both
// written and accepted.
constexpr EndWord kEndWords[] = {
    {ScriptEndHow::kExit, "exit"},
    {ScriptEndHow::kSignal, "signal"},
    {ScriptEndHow::kTimeout, "timeout"},
    {ScriptEndHow::kError, "error"},
};

// A decimal number, a minus sign allowed in front, of at most 18 digits.
bool ParseNumber(std::string_view s, int64_t* out) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  // The 18-digit cap keeps v * 10 + digit inside int64_t: 999999999999999999 is below 2^63. A lone
  // "-" is empty once its sign is removed, and is refused.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = negative ? -v : v;
  return true;
}

bool IsKind(char c) {
  return c == kStreamOut || c == kStreamOutPiece || c == kStreamErr || c == kStreamErrPiece ||
         c == kStreamEnd;
}

// Deciphers the whole triples of `symbols` into `out`, dropping the pad of
// an odd length. Returns the bytes written, or -1 for a symbol outside its
// table.
int Decipher(const KeyTables* tables, std::string_view symbols, char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 <= symbols.size(); i += 3) {
    int v = symbols_to_value(tables, symbols.data() + i);
    if (v < 0) return -1;
    // The pair was stored as ~((a << 8) | b), so the high byte gives a back. For "ok" the value is
    // ~0x6f6b = 0x9094, and ~(0x90) truncated to a char is 0x6f, 'o'.
    out[n++] = static_cast<char>(~(v >> 8));
    out[n++] = static_cast<char>(~v);
  }
  // Only a frame whose text and kind add up to an odd count was padded. Otherwise its last byte is
  // the kind, which is never a space, so removing one trailing space can only remove the pad.
  if (n > 0 && out[n - 1] == ' ') --n;
  return static_cast<int>(n);
}

}  // namespace

int format_script_end(const ScriptEnd& end, std::span<char> out) {
  // A `how` that no table entry holds is written as "error".
  const char* word = "error";
  for (const EndWord& w : kEndWords)
    if (w.how == end.how) word = w.word.data();
  int n = snprintf(out.data(), out.size(), "%s %d %lld", word, end.value,
                   static_cast<long long>(end.ms));
  // snprintf returns the length it would have needed, so a result of out.size() or more means the
  // text was cut and is reported as -1.
  return n >= 0 && static_cast<std::size_t>(n) < out.size() ? n : -1;
}

int parse_script_end(std::string_view text, ScriptEnd* end) {
  std::size_t first = text.find(' ');
  if (first == std::string_view::npos) return -1;
  std::size_t second = text.find(' ', first + 1);
  if (second == std::string_view::npos) return -1;
  std::string_view word = text.substr(0, first);
  int64_t value = 0, ms = 0;
  // An empty field fails ParseNumber, so "exit  3 1" is refused. A third field such as "1 2" holds
  // a non-digit and is refused too, and so is any negative ms.
  if (!ParseNumber(text.substr(first + 1, second - first - 1), &value) ||
      !ParseNumber(text.substr(second + 1), &ms) || value < INT32_MIN || value > INT32_MAX ||
      ms < 0)
    return -1;
  for (const EndWord& w : kEndWords) {
    if (w.word != word) continue;
    end->how = w.how;
    end->value = static_cast<int>(value);
    end->ms = ms;
    return 0;
  }
  return -1;
}

int stream_frame(const KeyTables* tables, std::string_view text, char kind, std::span<char> out) {
  if (text.size() > kStreamPieceMax) return -1;
  // The text and its kind; an odd count gets the pad, as the codec does.
  std::size_t bytes = text.size() + 1;
  // Mark, three symbols per byte pair, line feed. For "ok": 3 bytes with the kind, (3 + 1) / 2 * 3
  // = 6 symbols, 8 bytes in all.
  std::size_t need = 1 + (bytes + 1) / 2 * 3 + 1;
  if (need > out.size()) return -1;
  char* o = out.data();
  *o++ = kFrameMark;
  // Yields the text's bytes, then the kind at index text.size(), then a space as the pad for an
  // odd count.
  auto at = [&](std::size_t i) -> unsigned {
    if (i < text.size()) return static_cast<unsigned char>(text[i]);
    return i == text.size() ? static_cast<unsigned char>(kind) : ' ';
  };
  for (std::size_t i = 0; i < bytes; i += 2) {
    value_to_symbols(tables, static_cast<uint16_t>(~((at(i) << 8) | at(i + 1))), o);
    o += 3;
  }
  *o++ = '\n';
  return static_cast<int>(o - out.data());
}

int stream_read(StreamReader* r, const KeyTables* tables, std::string_view* in,
                StreamFrame* frame) {
  if (!r->open) {
    if (in->empty()) return 0;
    // The slice is left untouched, so the caller can hand the same bytes on as the start of the
    // reply.
    if ((*in)[0] != kFrameMark) return 2;
    in->remove_prefix(1);
    r->open = true;
    r->len = 0;
  }
  const void* lf = memchr(in->data(), '\n', in->size());
  std::size_t take = lf != nullptr
                         ? static_cast<std::size_t>(static_cast<const char*>(lf) - in->data())
                         : in->size();
  // The mark and the line feed count against the frame's room.
  if (r->len + take > kStreamFrameMax - 2) return -1;
  memcpy(r->symbols + r->len, in->data(), take);
  r->len += take;
  in->remove_prefix(take);
  if (lf == nullptr) return 0;
  in->remove_prefix(1);
  // The reader is closed before the checks below, so a -1 for a bad frame still leaves it ready
  // for a mark. r->len is reset only when the next mark opens a frame.
  r->open = false;
  if (r->len < 3 || r->len % 3 != 0) return -1;
  int n = Decipher(tables, std::string_view(r->symbols, r->len), r->text);
  // A Decipher failure (-1) or an empty result fails n < 1. The last deciphered byte must be one
  // of the five kinds.
  if (n < 1 || !IsKind(r->text[n - 1])) return -1;
  frame->kind = r->text[n - 1];
  frame->text = std::string_view(r->text, static_cast<std::size_t>(n - 1));
  return 1;
}
