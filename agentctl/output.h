// What agentctl prints: result lines, JSON objects, the fleet's live
// progress line and summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "protocol/stream.h"

/// Room for one printed result, JSON or text, with its line end.
inline constexpr std::size_t kResultLineSize = 8192;

/// Room for a reply or error escaped by terminal_escape.
inline constexpr std::size_t kReplyShownSize = 4 * 512 + 1;

/// How one command ended.
enum class Status { kOk, kErr, kFailed, kInterrupted };

/// What the stream told of a command's script, for JSON.
struct ScriptReport {
  /// The agent sent frames for the command (or its end).
  bool streamed = false;
  /// The output's lines, each ending in a line feed, as far as `limit`.
  std::string output;
  std::size_t limit = 0;
  /// Bytes past the limit were not kept.
  bool truncated = false;
  /// The end frame came, and what it said.
  bool ended = false;
  ScriptEnd end;
};

/// Adds a line frame's bytes to `r` (a line feed after a line's last
/// piece), keeping no more than r->limit bytes.
void report_take(ScriptReport* r, const StreamFrame& f);

/// One command's outcome at one agent.
struct Result {
  const char* host;
  int port;
  Status status;
  /// The deciphered reply; null when there is none.
  const char* reply;
  /// What failed ("connect: Connection refused"); null unless kFailed.
  const char* error;
  int64_t elapsed_ms;
  /// The command as it may be shown (passwords masked), or null.
  const char* command = nullptr;
  /// The script's output and end; null: no stream.
  const ScriptReport* script = nullptr;
};

/// Writes `in` as the inside of a JSON string into `out` (terminated):
/// quote, backslash and the characters of common/outside_text.h's set
/// (C0, DEL, C1, the Unicode direction and separator controls) escaped as
/// \uXXXX (or \n, \r, \t), bytes that are not valid UTF-8 replaced by
/// U+FFFD. Returns the length, or -1 when `out` is too small.
int json_escape(std::string_view in, std::span<char> out);

/// Writes `in` for a terminal into `out` (terminated): every byte of the
/// characters of common/outside_text.h's set (C0, DEL, C1, the Unicode
/// direction and separator controls), bytes that are not valid UTF-8 and
/// the backslash become "\xNN", as the agent's log writes them, so that
/// what an agent sends cannot move the cursor, change the terminal or
/// reorder what it shows. Returns the length, or -1 when `out` is too
/// small.
int terminal_escape(std::string_view in, std::span<char> out);

/// One JSON object with host, port, command (or null), status ("ok",
/// "err", "failed", "interrupted"), reply, error, elapsed_ms, output (the
/// script's lines; null without a stream), output_truncated, exit_status
/// (null unless the script exited) and script_ms (null without an end), and
/// a line end. Returns the length or -1.
int format_json(const Result& r, std::span<char> out);

/// Writes the object of format_json to `out`, the output however long it
/// is. Returns 0, or -1 when a part did not fit or could not be written.
int write_json(const Result& r, FILE* out);

/// What a failed script's end is said as on standard error ("the script
/// exited with status 3"); empty for a script that exited with 0.
void script_end_text(const ScriptEnd& end, std::span<char> out);

/// Prints a script's lines for a terminal as their pieces come, escaped as
/// replies are: each line whole (its pieces printed as they come, a
/// character cut between two pieces kept whole), each after `prefix` when
/// one is given. Without a prefix the pieces go out at once; with one (a
/// fleet, whose hosts' lines interleave) a line is kept until it is whole,
/// up to kHeldLineMax bytes, and printed in parts of that size beyond.
struct LinePrinter {
  FILE* out = stdout;
  const char* prefix = nullptr;
  /// The output whose line stands open on the terminal (0: none).
  char open = 0;
  /// Per output (standard output, standard error): the bytes of a
  /// character cut at the end of the last piece, or with a prefix the line
  /// so far.
  std::string held[2];
};

/// Most bytes of a line a fleet holds before it prints it in parts.
inline constexpr std::size_t kHeldLineMax = 65536;

/// Prints one line frame with `p`. Returns 0, or -1 when writing failed.
int print_frame(LinePrinter* p, const StreamFrame& f);

/// Ends a line left open (a script that ended within a line).
void print_close(LinePrinter* p);

/// "HOST:PORT REPLY", "HOST:PORT FAILED ERROR" or "HOST:PORT INTERRUPTED",
/// with reply and error escaped for a terminal, and a line end. Returns the
/// length or -1.
int format_text(const Result& r, std::span<char> out);

/// Counts of a fleet run and the state of its progress line.
struct Progress {
  /// Draw the live line (standard error is a terminal).
  bool live = false;
  /// Result lines go to the same terminal: erase the live line before each.
  bool shares_terminal = false;
  /// True while a progress line stands on the terminal.
  bool shown = false;
  int total = 0;
  int done = 0;
  int ok = 0;
  int err = 0;
  int failed = 0;
  int interrupted = 0;
  int64_t drawn_ms = 0;
};

/// Counts `status` as one more finished host.
void progress_count(Progress* p, Status status);

/// Redraws the live line on standard error, at most every 100 ms unless
/// `force`.
void progress_draw(Progress* p, int64_t now_ms, bool force);

/// Erases the live line, if one is shown.
void progress_clear(Progress* p);

/// Erases the live line before a result line, if both share the terminal.
void progress_make_room(Progress* p);

/// "N hosts: a OK, b ERR, c failed[, d interrupted] in T s" and a line end.
int format_summary(const Progress& p, int64_t elapsed_ms, std::span<char> out);

/// 0 when every host replied OK, 1 when some replied ERR and none failed,
/// 2 when any failed (an interrupted run exits 130 whatever this says).
int exit_status(const Progress& p);
