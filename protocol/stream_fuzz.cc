// Feeds arbitrary bytes to the stream's reader as an agent could send them:
// the first eight bytes are the key, the ninth how the rest is cut into
// reads. Whatever the cut, the reader finds the same frames; every frame it
// finds is framed again into the very bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cipher/key.h"
#include "protocol/stream.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

struct Found {
  std::vector<std::string> frames;  // the frames' bytes, framed again
  int last = 0;
  std::size_t consumed = 0;
};

Found ReadAll(const KeyTables& kt, const uint8_t* data, std::size_t size, std::size_t cut) {
  Found out;
  StreamReader r;
  for (std::size_t at = 0; at < size && out.last >= 0 && out.last != 2; at += cut) {
    std::size_t n = size - at < cut ? size - at : cut;
    std::string_view in(reinterpret_cast<const char*>(data) + at, n);
    for (;;) {
      StreamFrame f;
      out.last = stream_read(&r, &kt, &in, &f);
      if (out.last != 1) break;
      Check(f.text.size() <= kStreamPieceMax);
      char again[kStreamFrameMax];
      int len = stream_frame(&kt, f.text, f.kind, again);
      Check(len > 0);
      out.frames.emplace_back(again, static_cast<std::size_t>(len));
    }
    out.consumed = at + n - in.size();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  char key[kSessionKeySize] = {};
  memcpy(key, data, 8);
  KeyTables kt;
  make_key_tables(key, &kt);
  std::size_t cut = 1 + data[8] % 64;
  data += 9;
  size -= 9;
  Found whole = ReadAll(kt, data, size, size == 0 ? 1 : size);
  Found pieces = ReadAll(kt, data, size, cut);
  Check(whole.frames == pieces.frames);
  Check(whole.last == pieces.last);
  // Each frame found is the bytes it was read from.
  std::string joined;
  for (const std::string& f : whole.frames) joined += f;
  Check(joined.size() <= size && memcmp(joined.data(), data, joined.size()) == 0);
  return 0;
}
