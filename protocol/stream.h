// The stream of a script's output. A manager that sent "stream" in a
// session receives, for each maintenance command, every line the script
// writes (standard output and standard error, in the order they came) and
// then the script's end, each as a frame of its own, before the command's
// reply. A frame is the mark '#', the cipher symbols of its text and a line
// feed: neither the mark nor the line feed is a cipher symbol, so a frame's
// bounds show in the bytes however TCP or TLS cut them, and a reply (which
// begins with a symbol) is told from a frame by its first byte. See
// docs/protocol.md, "The script's output".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cipher/key.h"

/// Most bytes of a line one frame carries: a longer line comes in pieces.
inline constexpr std::size_t kStreamPieceMax = 4096;
/// The byte a frame begins with.
inline constexpr char kFrameMark = '#';
/// Most bytes of one frame: the mark, the symbols of a piece and its kind
/// (3 for every 2 bytes, an odd count padded), the line feed.
inline constexpr std::size_t kStreamFrameMax = 1 + (kStreamPieceMax + 2) / 2 * 3 + 1;

/// What a frame holds: the last byte of its deciphered text. No kind is a
/// space, so the cipher's pad (a space the decipher drops) never takes a
/// byte of the line.
enum StreamKind : char {
  kStreamOut = 'o',       ///< a line of standard output (or its last piece)
  kStreamOutPiece = 'O',  ///< a piece of one that goes on in the next 'O' or 'o'
  kStreamErr = 'e',       ///< the same for standard error
  kStreamErrPiece = 'E',
  kStreamEnd = '.',  ///< the script's end (ScriptEnd)
};

/// How a script ended.
enum class ScriptEndHow {
  kExit,     ///< it exited: value is its status (0 to 255)
  kSignal,   ///< a signal killed it: value is the signal
  kTimeout,  ///< the agent's time-out ended it: value is the time-out in s
  kError,    ///< it could not be run, or its end is unknown: value is -1
};

/// The script's end, as its end frame says it: "exit 3 1520" (how, value,
/// and the milliseconds from its start to its end).
struct ScriptEnd {
  ScriptEndHow how = ScriptEndHow::kError;
  int value = -1;
  int64_t ms = 0;
};

/// Room for the text of an end frame.
inline constexpr std::size_t kScriptEndTextSize = 64;

/// Writes the text of an end frame (without its kind) into `out`. Returns
/// its length, or -1 when `out` is too small.
int format_script_end(const ScriptEnd& end, std::span<char> out);

/// Reads the text of an end frame. Returns 0, or -1 for anything that is
/// not "WORD VALUE MS" with a known word and decimal numbers.
int parse_script_end(std::string_view text, ScriptEnd* end);

/// Writes the frame of `text` (at most kStreamPieceMax bytes, any bytes)
/// and `kind`, enciphered with `tables`, into `out`. Returns the frame's
/// length, or -1 when the text is too long or `out` too small.
int stream_frame(const KeyTables* tables, std::string_view text, char kind, std::span<char> out);

/// A frame read: its kind and its text (the line, or the end's text).
struct StreamFrame {
  char kind = 0;
  std::string_view text;
};

/// Reads frames from what arrives after a command, as a manager that asked
/// for the stream does. Keeps at most one frame; reuse it for the whole
/// session (a reply leaves it empty).
struct StreamReader {
  std::size_t len = 0;
  bool open = false;
  /// The symbols of the frame being read, once its mark has come. The
  /// areas last: a reader that is never used never touches their pages.
  char symbols[kStreamFrameMax];
  /// The text of the last frame read: a piece and its kind.
  char text[kStreamPieceMax + 2];
};

/// Takes bytes from the front of `*in`, advancing it. Returns 1 when a
/// frame is whole (in `*frame`, valid until the next call); 0 when `*in` is
/// used up and no frame is whole yet; 2 when no frame is open and `*in`
/// begins with a byte that is no frame's mark: `*in` is the reply's
/// beginning, untouched; -1 when the bytes cannot be a frame (too long, a
/// symbol outside its table, a cut triple, an unknown kind).
int stream_read(StreamReader* r, const KeyTables* tables, std::string_view* in, StreamFrame* frame);
