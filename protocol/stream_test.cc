/*
 * Tests stream_frame and stream_read together. Frames are read back from bytes cut into slices of
 * many sizes. Fixed cipher vectors are checked, and so are bytes the reader must refuse. End texts
 * must survive being formatted and parsed. Feed plays a manager: it hands slices to one
 * StreamReader until the reader returns 2 (the reply begins) or -1.
 */
#include "protocol/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cipher/codec.h"

namespace {

KeyTables Tables(const char* key) {
  KeyTables t;
  make_key_tables(key, &t);
  return t;
}

std::string Frame(const KeyTables& t, const std::string& text, char kind) {
  char out[kStreamFrameMax];
  int n = stream_frame(&t, text, kind, out);
  return n < 0 ? std::string("<none>") : std::string(out, static_cast<std::size_t>(n));
}

struct Read {
  std::vector<std::pair<char, std::string>> frames;
  std::string rest;  // what began the reply
  int last = 0;      // stream_read's last result
};

// Feeds `bytes` to a reader in pieces of `cut` bytes, as reads would bring
// them, until the reply begins or the bytes are refused.
Read Feed(const KeyTables& t, const std::string& bytes, std::size_t cut) {
  Read out;
  StreamReader r;
  for (std::size_t at = 0; at < bytes.size(); at += cut) {
    std::string_view in(bytes.data() + at, std::min(cut, bytes.size() - at));
    for (;;) {
      StreamFrame f;
      out.last = stream_read(&r, &t, &in, &f);
      if (out.last == 1) {
        out.frames.emplace_back(f.kind, std::string(f.text));
        // After a whole frame the same slice may hold more frames, so the loop reads on. Only 0, 2
        // or -1 leave it.
        continue;
      }
      if (out.last == 2)
        out.rest =
            std::string(in) + bytes.substr(at + cut < bytes.size() ? at + cut : bytes.size());
      break;
    }
    // A 0 moves on to the next slice. A 2 or -1 ends the feed.
    if (out.last != 0) break;
  }
  return out;
}

TEST(ProtocolStream, FramesComeBackWholeHoweverTheBytesAreCut) {
  KeyTables t = Tables("31415926");
  std::string nul("a\0b", 3);
  // The cases cover the pad and the kind at their edges. The empty line is its kind plus a pad,
  // one triple, deciphered to just the kind. A lone space piece is even and gets no pad.
  // kStreamPieceMax bytes plus a kind is 4097, odd and padded, which fills exactly
  // kStreamFrameMax. One byte less gives an even 4096.
  const std::vector<std::pair<char, std::string>> frames = {
      {kStreamOut, "hello"},
      {kStreamErr, ""},
      // A line that ends in spaces keeps them: the kind stands last.
      {kStreamOut, "two spaces  "},
      {kStreamOutPiece, " "},
      {kStreamErrPiece, nul},
      {kStreamErr, "\xff\xfe not UTF-8 \x1b[2J"},
      {kStreamOut, std::string(kStreamPieceMax, 'x')},
      {kStreamOut, std::string(kStreamPieceMax - 1, 'y')},
      {kStreamEnd, "exit 3 1520"},
  };
  std::string bytes;
  for (const auto& [kind, text] : frames) bytes += Frame(t, text, kind);
  char reply[kCipherTextSize];
  encrypt_text(&t, "ERR update error", reply);
  // The reply goes right after the last frame. Its first byte is no mark, so the reader must
  // return 2 with the whole reply left over.
  bytes += reply;
  // A cut of 1 or 2 splits triples, 7 splits them unevenly, 4096 splits the long frames, and
  // bytes.size() hands over everything in one read.
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                          std::size_t{4096}, bytes.size()}) {
    Read r = Feed(t, bytes, cut);
    EXPECT_EQ(2, r.last) << cut;
    EXPECT_EQ(frames, r.frames) << cut;
    EXPECT_EQ(reply, r.rest) << cut;
  }
}

TEST(ProtocolStream, FrameOfAKnownText) {
  // A frame's text is its line and its kind, enciphered as any text: the
  // vectors docs/protocol.md shows.
  KeyTables t = Tables("00000000");
  char plain[kCipherTextSize];
  encrypt_text(&t, "oko", plain);
  // A frame's symbols are exactly encrypt_text of the line followed by its kind, between the mark
  // and a line feed.
  EXPECT_EQ("#" + std::string(plain) + "\n", Frame(t, "ok", kStreamOut));
  EXPECT_EQ("#kEUkG7\n", Frame(t, "ok", kStreamOut));
  KeyTables pi = Tables("31415926");
  EXPECT_EQ("#gP3jPOlXSkN62NT2HS\n", Frame(pi, "version 2.3", kStreamOut));
  EXPECT_EQ("#mXElXL14M14N2NT\n", Frame(pi, "exit 0 12", kStreamEnd));
}

TEST(ProtocolStream, BytesThatAreNoFrame) {
  KeyTables t = Tables("27182818");
  std::string good = Frame(t, "line", kStreamOut);
  std::string symbols = good.substr(1, good.size() - 2);
  char kind_x[kCipherTextSize];
  encrypt_text(&t, "lineX", kind_x);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a cut triple", "#" + symbols.substr(1) + "\n"},
      {"a symbol outside its table", "#!" + symbols.substr(1) + "\n"},
      {"an unknown kind", "#" + std::string(kind_x) + "\n"},
      {"nothing inside", "#\n"},
      {"longer than a frame", "#" + std::string(kStreamFrameMax, 'A') + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(-1, Feed(t, c.bytes, 5).last) << c.name;
  // More than a piece is never framed.
  char out[kStreamFrameMax * 2];
  EXPECT_EQ(-1, stream_frame(&t, std::string(kStreamPieceMax + 1, 'z'), kStreamOut, out));
  // "line" needs 1 + 9 + 1 = 11 bytes, so 5 cannot hold it.
  EXPECT_EQ(-1, stream_frame(&t, "line", kStreamOut, std::span<char>(out, 5)));
}

TEST(ProtocolStream, ScriptEndTexts) {
  struct Case {
    ScriptEnd end;
    const char* text;
  } cases[] = {
      {{ScriptEndHow::kExit, 3, 1520}, "exit 3 1520"},
      {{ScriptEndHow::kExit, 0, 0}, "exit 0 0"},
      {{ScriptEndHow::kSignal, 9, 70}, "signal 9 70"},
      {{ScriptEndHow::kTimeout, 3600, 3600012}, "timeout 3600 3600012"},
      {{ScriptEndHow::kError, -1, 0}, "error -1 0"},
  };
  for (const Case& c : cases) {
    char text[kScriptEndTextSize];
    ASSERT_GT(format_script_end(c.end, text), 0);
    EXPECT_STREQ(c.text, text);
    ScriptEnd back;
    ASSERT_EQ(0, parse_script_end(c.text, &back)) << c.text;
    EXPECT_EQ(c.end.how, back.how);
    EXPECT_EQ(c.end.value, back.value);
    EXPECT_EQ(c.end.ms, back.ms);
  }
  ScriptEnd end;
  for (const char* bad : {"", "exit", "exit 3", "exit 3 ", "exit x 1", "exit 3 -1", "ended 3 1",
                          "exit 3 1 2", "exit 99999999999 1", "exit  3 1"})
    EXPECT_EQ(-1, parse_script_end(bad, &end)) << bad;
}

}  // namespace
