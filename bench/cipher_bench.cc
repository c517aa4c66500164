// Throughput of the session cipher, with memcpy of the same bytes as the
// yardstick. Bytes per second always count plain-text bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "cipher/codec.h"
#include "cipher/key.h"

namespace {

constexpr char kReply[] = "OK agent alive";
// Each three cipher symbols carry two plain bytes (as LargestCipher builds them), so this is the
// plain length that kCipherMaxSymbols symbols hold.
constexpr std::size_t kLargestPlain = kCipherMaxSymbols / 3 * 2;  // 5460 bytes
constexpr std::size_t kMaxTriples = kPlainMaxBytes / 2;           // 4096

const KeyTables& Tables() {
  // Built once, on the first call, and reused, so key setup never falls inside the encrypt or
  // decrypt timings; BM_MakeKeyTables times it on its own.
  static KeyTables kt = [] {
    KeyTables t;
    make_key_tables("31415926", &t);
    return t;
  }();
  return kt;
}

// Printable bytes with no space at the end, as a command or reply carries.
std::string Text(std::size_t n) {
  std::string s;
  // '!' plus a value from 0 to 93 covers 33 to 126, so every byte is printable and none is a
  // space; for i = 1, 7919 % 94 is 23, giving '8'.
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('!' + (i * 7919) % 94);
  return s;
}

std::string Cipher(const std::string& text) {
  // The result is copied into the returned std::string before any later call overwrites this
  // buffer.
  static char out[kCipherTextSize];
  encrypt_text(&Tables(), text.c_str(), out);
  return out;
}

// 4096 triples: more than encrypt_text ever writes, the most decrypt_text takes.
std::string LargestCipher() {
  std::string plain = Text(kPlainMaxBytes);
  std::string s;
  for (std::size_t i = 0; i < kMaxTriples; ++i) {
    char t[3];
    auto b0 = static_cast<unsigned char>(plain[2 * i]);
    auto b1 = static_cast<unsigned char>(plain[2 * i + 1]);
    // Two plain bytes become one 16-bit value, the first in the high byte, and its bitwise
    // complement is written as three symbols.
    value_to_symbols(&Tables(), static_cast<uint16_t>(~((b0 << 8) | b1)), t);
    s.append(t, 3);
  }
  return s;
}

void Encrypt(benchmark::State& state, const std::string& text) {
  static char out[kCipherTextSize];
  for (auto _ : state) {
    encrypt_text(&Tables(), text.c_str(), out);
    benchmark::DoNotOptimize(out);
    // Without these, the writes to `out` could be dropped as never read, and nothing would be
    // timed.
    benchmark::ClobberMemory();
  }
  // Counts plain-text bytes, so cipher and memcpy rates compare byte for byte.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Decrypt(benchmark::State& state, const std::string& cipher, std::size_t plain_bytes) {
  static char out[kPlainTextSize];
  for (auto _ : state) {
    int rc = decrypt_text(&Tables(), cipher.c_str(), out);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain_bytes));
}

void Memcpy(benchmark::State& state, std::size_t n) {
  static char src[kPlainMaxBytes];
  static char dst[kPlainMaxBytes];
  std::string text = Text(n);
  std::memcpy(src, text.data(), n);
  for (auto _ : state) {
    // Marks `src` as possibly changed each pass, so the unchanging copy cannot be hoisted out of
    // the loop.
    benchmark::DoNotOptimize(src);
    std::memcpy(dst, src, n);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_EncryptReply(benchmark::State& state) { Encrypt(state, kReply); }
// The minus one leaves out the terminating NUL.
void BM_DecryptReply(benchmark::State& state) { Decrypt(state, Cipher(kReply), sizeof kReply - 1); }
void BM_MemcpyReply(benchmark::State& state) { Memcpy(state, sizeof kReply - 1); }

void BM_Encrypt5460(benchmark::State& state) { Encrypt(state, Text(kLargestPlain)); }
void BM_Decrypt5460(benchmark::State& state) {
  Decrypt(state, Cipher(Text(kLargestPlain)), kLargestPlain);
}
void BM_Memcpy5460(benchmark::State& state) { Memcpy(state, kLargestPlain); }

void BM_Decrypt4096Triples(benchmark::State& state) {
  Decrypt(state, LargestCipher(), kPlainMaxBytes);
}
void BM_Memcpy8192(benchmark::State& state) { Memcpy(state, kPlainMaxBytes); }

void BM_MakeKeyTables(benchmark::State& state) {
  const char* keys[] = {"31415926", "27182818", "00000000", "99999999"};
  KeyTables kt;
  std::size_t i = 0;
  for (auto _ : state) {
    // `i++ & 3` cycles through indices 0 to 3, so each pass builds tables from a different key.
    make_key_tables(keys[i++ & 3], &kt);
    benchmark::DoNotOptimize(&kt);
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_EncryptReply);
BENCHMARK(BM_DecryptReply);
BENCHMARK(BM_MemcpyReply);
BENCHMARK(BM_Encrypt5460);
BENCHMARK(BM_Decrypt5460);
BENCHMARK(BM_Memcpy5460);
BENCHMARK(BM_Decrypt4096Triples);
BENCHMARK(BM_Memcpy8192);
BENCHMARK(BM_MakeKeyTables);

BENCHMARK_MAIN();
