#include "agentctl/output.h"

#include <unistd.h>

#include <cstring>

#include "agentctl/args.h"
#include "common/address.h"

namespace {

// Bytes of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) {
  auto cont = [&](std::size_t i, unsigned lo, unsigned hi) {
    if (i >= s.size()) return false;
    unsigned c = static_cast<unsigned char>(s[i]);
    return c >= lo && c <= hi;
  };
  unsigned b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // No overlong forms and no UTF-16 surrogates.
    unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Appends to a terminated text in a fixed area, remembering overflow.
struct Writer {
  std::span<char> out;
  std::size_t len = 0;
  bool full = false;

  void put(std::string_view s) {
    if (full || len + s.size() + 1 > out.size()) {
      full = true;
      return;
    }
    std::memcpy(out.data() + len, s.data(), s.size());
    len += s.size();
    out[len] = '\0';
  }
  void json_string(const char* s) {
    if (s == nullptr) {
      put("null");
      return;
    }
    put("\"");
    if (full) return;
    int n = json_escape(s, out.subspan(len));
    if (n < 0) {
      full = true;
      return;
    }
    len += static_cast<std::size_t>(n);
    put("\"");
  }
  int result() const { return full ? -1 : static_cast<int>(len); }
};

const char* status_name(Status s) {
  switch (s) {
    case Status::kOk:
      return "ok";
    case Status::kErr:
      return "err";
    case Status::kFailed:
      return "failed";
    case Status::kInterrupted:
      break;
  }
  return "interrupted";
}

// The C1 controls U+0080 to U+009F, which some terminals obey as ESC codes.
bool is_c1(std::string_view s, std::size_t n) {
  return n == 2 && static_cast<unsigned char>(s[0]) == 0xC2 &&
         static_cast<unsigned char>(s[1]) < 0xA0;
}

// The Unicode direction controls, U+202A to U+202E and U+2066 to U+2069:
// they reorder what a terminal shows after them, so that a reply could read
// as something else than the bytes it holds.
bool is_direction_control(std::string_view s, std::size_t n) {
  if (n != 3 || static_cast<unsigned char>(s[0]) != 0xE2) return false;
  unsigned b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

}  // namespace

int json_escape(std::string_view in, std::span<char> out) {
  std::size_t len = 0;
  auto put = [&](const char* s, std::size_t n) {
    if (len + n + 1 > out.size()) return false;
    std::memcpy(out.data() + len, s, n);
    len += n;
    return true;
  };
  while (!in.empty()) {
    unsigned char c = static_cast<unsigned char>(in[0]);
    std::size_t n = utf8_length(in);
    bool ok;
    if (n == 0) {
      ok = put("\\ufffd", 6);
      n = 1;
    } else if (c == '"' || c == '\\') {
      char esc[2] = {'\\', static_cast<char>(c)};
      ok = put(esc, 2);
    } else if (c == '\n') {
      ok = put("\\n", 2);
    } else if (c == '\r') {
      ok = put("\\r", 2);
    } else if (c == '\t') {
      ok = put("\\t", 2);
    } else if (c < 0x20 || c == 0x7F || is_c1(in, n) || is_direction_control(in, n)) {
      char esc[8];
      unsigned code = c;
      if (n == 2) code = static_cast<unsigned char>(in[1]);
      if (n == 3)
        code = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(in[1]) & 0x3Fu) << 6 |
               (static_cast<unsigned char>(in[2]) & 0x3Fu);
      snprintf(esc, sizeof esc, "\\u%04x", code);
      ok = put(esc, 6);
    } else {
      ok = put(in.data(), n);
    }
    if (!ok) return -1;
    in.remove_prefix(n);
  }
  if (len + 1 > out.size()) return -1;
  out[len] = '\0';
  return static_cast<int>(len);
}

int terminal_escape(std::string_view in, std::span<char> out) {
  std::size_t len = 0;
  while (!in.empty()) {
    unsigned char c = static_cast<unsigned char>(in[0]);
    std::size_t n = utf8_length(in);
    bool escape =
        n == 0 || c < 0x20 || c == 0x7F || c == '\\' || is_c1(in, n) || is_direction_control(in, n);
    // Byte by byte: the rest of a control's sequence is escaped as a byte
    // that begins no character.
    if (escape) n = 1;
    std::size_t need = escape ? 4 : n;
    if (len + need + 1 > out.size()) return -1;
    if (escape)
      snprintf(out.data() + len, 5, "\\x%02x", c);
    else
      std::memcpy(out.data() + len, in.data(), n);
    len += need;
    in.remove_prefix(n);
  }
  if (len + 1 > out.size()) return -1;
  out[len] = '\0';
  return static_cast<int>(len);
}

int format_json(const Result& r, std::span<char> out) {
  Writer w{out};
  char num[32];
  w.put("{\"host\":");
  w.json_string(r.host);
  snprintf(num, sizeof num, ",\"port\":%d", r.port);
  w.put(num);
  w.put(",\"command\":");
  w.json_string(r.command);
  w.put(",\"status\":\"");
  w.put(status_name(r.status));
  w.put("\",\"reply\":");
  w.json_string(r.reply);
  w.put(",\"error\":");
  w.json_string(r.error);
  snprintf(num, sizeof num, ",\"elapsed_ms\":%lld}\n", static_cast<long long>(r.elapsed_ms));
  w.put(num);
  return w.result();
}

int format_text(const Result& r, std::span<char> out) {
  // Replies and errors hold bytes from the agent; four bytes for each at most.
  char text[kReplyShownSize];
  const char* what = r.status == Status::kFailed ? r.error : r.reply;
  if (terminal_escape(what != nullptr ? what : "", text) < 0) return -1;
  // An IPv6 host in brackets, as URLs write it: "[::1]:505".
  char where[kHostPortSize];
  if (format_host_port(r.host, r.port, where) < 0) return -1;
  int n;
  if (r.status == Status::kInterrupted)
    n = snprintf(out.data(), out.size(), "%s INTERRUPTED\n", where);
  else
    n = snprintf(out.data(), out.size(), "%s %s%s\n", where,
                 r.status == Status::kFailed ? "FAILED " : "", text);
  return n >= 0 && static_cast<std::size_t>(n) < out.size() ? n : -1;
}

void progress_count(Progress* p, Status status) {
  ++p->done;
  if (status == Status::kOk)
    ++p->ok;
  else if (status == Status::kErr)
    ++p->err;
  else if (status == Status::kFailed)
    ++p->failed;
  else
    ++p->interrupted;
}

void progress_draw(Progress* p, int64_t now_ms, bool force) {
  if (!p->live || (!force && p->shown && now_ms - p->drawn_ms < 100)) return;
  char line[128];
  // Carriage return and erase-to-end, so that the line is redrawn in place.
  int n = snprintf(line, sizeof line, "\r\033[K%d/%d done, %d OK, %d ERR, %d failed", p->done,
                   p->total, p->ok, p->err, p->failed);
  if (n > 0 && write(STDERR_FILENO, line, static_cast<std::size_t>(n)) == n) p->shown = true;
  p->drawn_ms = now_ms;
}

void progress_clear(Progress* p) {
  if (!p->shown) return;
  static constexpr char kErase[] = "\r\033[K";
  if (write(STDERR_FILENO, kErase, sizeof kErase - 1) < 0) {
    // Nothing to do about a terminal that went away.
  }
  p->shown = false;
}

void progress_make_room(Progress* p) {
  if (p->shares_terminal) progress_clear(p);
}

int format_summary(const Progress& p, int64_t elapsed_ms, std::span<char> out) {
  char interrupted[32] = "";
  if (p.interrupted > 0)
    snprintf(interrupted, sizeof interrupted, ", %d interrupted", p.interrupted);
  int n =
      snprintf(out.data(), out.size(), "%d hosts: %d OK, %d ERR, %d failed%s in %.3f s\n", p.total,
               p.ok, p.err, p.failed, interrupted, static_cast<double>(elapsed_ms) / 1000.0);
  return n >= 0 && static_cast<std::size_t>(n) < out.size() ? n : -1;
}

int exit_status(const Progress& p) { return p.failed > 0 ? 2 : p.err > 0 ? 1 : 0; }
