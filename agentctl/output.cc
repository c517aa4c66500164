#include "agentctl/output.h"

#include <unistd.h>

#include <cstring>

#include "agentctl/args.h"
#include "common/address.h"
#include "common/outside_text.h"

namespace {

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
    json_text(s);
  }
  void json_text(std::string_view s) {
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

// Bytes at the start of `in` that are printable ASCII other than `a` and
// `b`: they need no escape.
std::size_t plain_run(std::string_view in, char a, char b) {
  std::size_t n = 0;
  while (n < in.size()) {
    char c = in[n];
    if (c < 0x20 || c > 0x7E || c == a || c == b) break;
    ++n;
  }
  return n;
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
    std::size_t run = plain_run(in, '"', '\\');
    if (run > 0) {
      if (!put(in.data(), run)) return -1;
      in.remove_prefix(run);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(in[0]);
    OutsideChar ch = outside_char(in);
    std::size_t n = ch.len;
    bool ok;
    if (ch.code == kNotUtf8) {
      // JSON text is Unicode: a byte that is no character has no escape
      // of its own, and U+FFFD says that something was there.
      ok = put("\\ufffd", 6);
    } else if (c == '"' || c == '\\') {
      char esc[2] = {'\\', static_cast<char>(c)};
      ok = put(esc, 2);
    } else if (c == '\n') {
      ok = put("\\n", 2);
    } else if (c == '\r') {
      ok = put("\\r", 2);
    } else if (c == '\t') {
      ok = put("\\t", 2);
    } else if (ch.escaped) {
      // Every code point of the set lies in the Basic Multilingual Plane.
      char esc[16];
      snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(ch.code));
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
    // Printable ASCII goes as it is, a run at a time: most of a script's
    // output is.
    std::size_t run = plain_run(in, '\\', '\\');
    if (run > 0) {
      if (len + run + 1 > out.size()) return -1;
      std::memcpy(out.data() + len, in.data(), run);
      len += run;
      in.remove_prefix(run);
      continue;
    }
    OutsideChar ch = outside_char(in);
    bool escape = ch.escaped || in[0] == '\\';
    std::size_t need = escape ? ch.len * kHexEscapeSize : ch.len;
    if (len + need + 1 > out.size()) return -1;
    if (escape) {
      for (std::size_t i = 0; i < ch.len; ++i)
        hex_escape(
            static_cast<unsigned char>(in[i]),
            std::span<char, kHexEscapeSize>(out.data() + len + i * kHexEscapeSize, kHexEscapeSize));
    } else {
      std::memcpy(out.data() + len, in.data(), ch.len);
    }
    len += need;
    in.remove_prefix(ch.len);
  }
  if (len + 1 > out.size()) return -1;
  out[len] = '\0';
  return static_cast<int>(len);
}

namespace {

// The object up to the output's value: "{...,\"output\":".
void json_head(const Result& r, Writer& w) {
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
  snprintf(num, sizeof num,
           ",\"elapsed_ms\":%lld,\"output\":", static_cast<long long>(r.elapsed_ms));
  w.put(num);
}

// The object after the output's value.
void json_tail(const Result& r, Writer& w) {
  const ScriptReport* s = r.script;
  w.put(s != nullptr && s->truncated ? ",\"output_truncated\":true"
                                     : ",\"output_truncated\":false");
  char num[48];
  if (s != nullptr && s->ended && s->end.how == ScriptEndHow::kExit)
    snprintf(num, sizeof num, ",\"exit_status\":%d", s->end.value);
  else
    snprintf(num, sizeof num, ",\"exit_status\":null");
  w.put(num);
  if (s != nullptr && s->ended)
    snprintf(num, sizeof num, ",\"script_ms\":%lld}\n", static_cast<long long>(s->end.ms));
  else
    snprintf(num, sizeof num, ",\"script_ms\":null}\n");
  w.put(num);
}

bool has_output(const Result& r) { return r.script != nullptr && r.script->streamed; }

// Bytes of the output escaped at a time.
constexpr std::size_t kJsonChunk = 4096;

}  // namespace

int format_json(const Result& r, std::span<char> out) {
  Writer w{out};
  json_head(r, w);
  if (has_output(r))
    w.json_text(r.script->output);
  else
    w.put("null");
  json_tail(r, w);
  return w.result();
}

int write_json(const Result& r, FILE* out) {
  char part[kResultLineSize];
  Writer head{part};
  json_head(r, head);
  if (head.result() < 0 || fputs(part, out) == EOF) return -1;
  if (!has_output(r)) {
    if (fputs("null", out) == EOF) return -1;
  } else {
    std::string_view text = r.script->output;
    // Six bytes at most for each byte ("\u0001"), and a terminator.
    static char escaped[kJsonChunk * 6 + 1];
    if (fputc('"', out) == EOF) return -1;
    while (!text.empty()) {
      std::size_t n = text.size() < kJsonChunk ? text.size() : kJsonChunk;
      // A character is never cut between two chunks: its bytes would be
      // taken for bytes that are not UTF-8.
      for (int back = 0; back < 3 && n > 1 && n < text.size() &&
                         (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
           ++back)
        --n;
      int len = json_escape(text.substr(0, n), escaped);
      if (len < 0 ||
          fwrite(escaped, 1, static_cast<std::size_t>(len), out) != static_cast<std::size_t>(len))
        return -1;
      text.remove_prefix(n);
    }
    if (fputc('"', out) == EOF) return -1;
  }
  Writer tail{part};
  json_tail(r, tail);
  if (tail.result() < 0 || fputs(part, out) == EOF) return -1;
  return 0;
}

void report_take(ScriptReport* r, const StreamFrame& f) {
  r->streamed = true;
  auto add = [r](std::string_view bytes) {
    std::size_t room = r->limit > r->output.size() ? r->limit - r->output.size() : 0;
    if (bytes.size() > room) r->truncated = true;
    r->output.append(bytes.substr(0, bytes.size() < room ? bytes.size() : room));
  };
  add(f.text);
  if (f.kind == kStreamOut || f.kind == kStreamErr) add("\n");
}

void script_end_text(const ScriptEnd& end, std::span<char> out) {
  switch (end.how) {
    case ScriptEndHow::kExit:
      if (end.value == 0)
        out[0] = '\0';
      else
        snprintf(out.data(), out.size(), "the script exited with status %d", end.value);
      return;
    case ScriptEndHow::kSignal:
      snprintf(out.data(), out.size(), "the script was killed by signal %d", end.value);
      return;
    case ScriptEndHow::kTimeout:
      snprintf(out.data(), out.size(), "the script timed out on the agent after %d s", end.value);
      return;
    case ScriptEndHow::kError:
      break;
  }
  snprintf(out.data(), out.size(), "the script could not be run on the agent (see its log)");
}

namespace {

int stream_index(char kind) { return kind == kStreamErr || kind == kStreamErrPiece ? 1 : 0; }

// Bytes at the end of `s` that begin a UTF-8 character not yet whole.
std::size_t cut_character(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// Writes `text` escaped for a terminal, after `prefix` when given, and a
// line end when `end`. 0, or -1.
int put_line(FILE* out, const char* prefix, std::string_view text, bool end) {
  static std::string escaped;
  escaped.resize(text.size() * 4 + 1);
  int n = terminal_escape(text, escaped);
  if (n < 0) return -1;
  if (prefix != nullptr && fputs(prefix, out) == EOF) return -1;
  if (fwrite(escaped.data(), 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n))
    return -1;
  return end && fputc('\n', out) == EOF ? -1 : 0;
}

}  // namespace

int print_frame(LinePrinter* p, const StreamFrame& f) {
  int k = stream_index(f.kind);
  bool whole = f.kind == kStreamOut || f.kind == kStreamErr;
  std::string& held = p->held[k];
  if (p->prefix != nullptr) {
    // A fleet's line is printed whole, or in parts of kHeldLineMax.
    held.append(f.text);
    while (held.size() >= kHeldLineMax) {
      std::size_t n = kHeldLineMax - cut_character(std::string_view(held).substr(0, kHeldLineMax));
      if (put_line(p->out, p->prefix, std::string_view(held).substr(0, n), true) != 0) return -1;
      held.erase(0, n);
    }
    if (!whole) return 0;
    int rc = put_line(p->out, p->prefix, held, true);
    held.clear();
    return rc;
  }
  // A line of the other output stands open: it ends here, and goes on on
  // a line of its own.
  if (p->open != 0 && p->open != k + 1) print_close(p);
  // One area for every piece: the output of a long script allocates
  // nothing once it is as large as a piece.
  static std::string text;
  text.assign(held);
  text.append(f.text);
  std::size_t cut = whole ? 0 : cut_character(text);
  held.assign(text, text.size() - cut, cut);
  p->open = whole ? 0 : static_cast<char>(k + 1);
  return put_line(p->out, nullptr, std::string_view(text).substr(0, text.size() - cut), whole);
}

void print_close(LinePrinter* p) {
  for (int k = 0; k < 2; ++k) {
    std::string& held = p->held[k];
    bool open = p->prefix != nullptr ? !held.empty() : p->open == k + 1;
    if (open) (void)put_line(p->out, p->prefix, held, true);
    held.clear();
  }
  p->open = 0;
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
