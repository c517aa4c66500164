/*
 * Tests the text codec against fixed vectors and its edge cases. Each test builds KeyTables from a
 * key through Tables, then enciphers and deciphers through Encrypt and Decrypt, whose output areas
 * are exactly the documented sizes. Results are compared with expected text, symbol counts or
 * return codes. Triple crafts cipher text of a chosen length straight from byte pairs, and
 * RoundTripped models what the cut at 5460 bytes and the dropped final space leave.
 */
#include "cipher/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cipher/key.h"

namespace {

KeyTables Tables(const char* key) {
  KeyTables kt;
  make_key_tables(key, &kt);
  return kt;
}

// Output areas are heap blocks of exactly the documented size, so that the
// sanitizer build catches a write past them.
std::string Encrypt(const KeyTables& kt, const std::string& text) {
  // The 'x' fill carries no terminator, so if encrypt_text wrote none, reading out.data() as a
  // string would run past the block.
  std::vector<char> out(kCipherTextSize, 'x');
  encrypt_text(&kt, text.c_str(), out.data());
  return out.data();
}

int Decrypt(const KeyTables& kt, const std::string& cipher, std::string* text) {
  std::vector<char> out(kPlainTextSize, 'x');
  int rc = decrypt_text(&kt, cipher.c_str(), out.data());
  // On failure `text` keeps its old value, since decrypt_text's output is then not to be used.
  if (rc == 0) *text = out.data();
  return rc;
}

// What a round trip gives back: the first 5460 bytes, less one final space
// when that many bytes are even (an odd count's pad is the space removed).
std::string RoundTripped(const std::string& text) {
  // Example: 5461 bytes keep 5460, an even count, so a space as the 5460th byte is lost to the
  // decipher's strip. An odd count's strip takes only the pad.
  std::string kept = text.substr(0, 5460);
  if (kept.size() % 2 == 0 && !kept.empty() && kept.back() == ' ') kept.pop_back();
  return kept;
}

std::string Triple(const KeyTables& kt, unsigned char b0, unsigned char b1) {
  char s[3];
  // Same per-pair step as encrypt_text (complement of b0 high, b1 low), so deciphering the triple
  // yields b0 then b1.
  value_to_symbols(&kt, static_cast<uint16_t>(~((b0 << 8) | b1)), s);
  return std::string(s, 3);
}

}  // namespace

// "OK" is two bytes and gives one triple, "sFU"; "ping" gives two.
TEST(TextCodec, ReproducesAgreedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"00000000", "OK", "sFU"},
      {"00000000", "ping", "j4WkMY"},
      {"31415926", "ping", "j6VkPZ"},
      {"31415926", "OK agent alive", "tEW167mH3kPL167k6VgP3"},
      {"27182818", "10.0.0.1:pass:word", "3WPzOPzOPzOOwMPlUMmHGgFRmMY"},
  };
  for (const auto& c : cases) {
    KeyTables kt = Tables(c.key);
    EXPECT_EQ(c.cipher, Encrypt(kt, c.plain)) << c.key << " " << c.plain;
    std::string back;
    ASSERT_EQ(0, Decrypt(kt, c.cipher, &back)) << c.cipher;
    EXPECT_EQ(c.plain, back);
  }
}

TEST(TextCodec, EveryValueHasOneTriple) {
  // The literal is split so that the hex escapes \xc8 and \xff end before the following digits.
  // The key's bytes outside '0'..'9' exercise unusual move counts.
  for (const char* key : {"00000000", "31415926",
                          "A\xc8"
                          "9z 0\xff"
                          "5"}) {
    KeyTables kt = Tables(key);
    // All 65536 values must map back, so the pos tables invert the tables exactly.
    for (int v = 0; v < 65536; ++v) {
      char s[3];
      value_to_symbols(&kt, static_cast<uint16_t>(v), s);
      ASSERT_EQ(v, symbols_to_value(&kt, s)) << key;
    }
  }
}

TEST(TextCodec, EveryByteValueRoundTripsInEitherPlaceOfAPair) {
  std::string bytes;
  // Starts at 1 because a NUL would end the text. 255 bytes is odd, so one pad space is added and
  // stripped. With "x" prefixed, every byte moves to the other place of its pair.
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  for (const char* key : {"00000000", "27182818", "99999999"}) {
    KeyTables kt = Tables(key);
    for (const std::string& text : {bytes, "x" + bytes}) {
      std::string back;
      ASSERT_EQ(0, Decrypt(kt, Encrypt(kt, text), &back));
      EXPECT_EQ(text, back) << key;
    }
  }
}

TEST(TextCodec, ShortTextsAndTrailingSpaces) {
  struct Case {
    const char* text;
    std::size_t symbols;
    const char* back;
  } cases[] = {
      {"", 0, ""},
      {"a", 3, "a"},
      {"ab", 3, "ab"},
      {"abc", 6, "abc"},
      {" ", 3, " "},
      {"  ", 3, " "},
      {"a ", 3, "a"},
      {"ab ", 6, "ab "},
      {"a  ", 6, "a  "},
      {"ab  ", 6, "ab "},
      {"\x80\xff", 3, "\x80\xff"},
  };
  KeyTables kt = Tables("31415926");
  for (const auto& c : cases) {
    // Example: "ab  " gives two triples and deciphers to "ab  ", then the final space is stripped,
    // leaving "ab "; "  " gives one triple and comes back as " ".
    std::string cipher = Encrypt(kt, c.text);
    EXPECT_EQ(c.symbols, cipher.size()) << '"' << c.text << '"';
    // An odd length is padded with a space, not with anything else.
    if (std::strlen(c.text) % 2 == 1) {
      // Adding the space by hand must give the same cipher, so the pad byte is a space.
      EXPECT_EQ(Encrypt(kt, c.text + std::string(" ")), cipher) << '"' << c.text << '"';
    }
    std::string back;
    ASSERT_EQ(0, Decrypt(kt, cipher, &back));
    EXPECT_EQ(c.back, back) << '"' << c.text << '"';
  }
}

TEST(TextCodec, IncompleteLastTripleIsIgnored) {
  struct Case {
    const char* cipher;
    const char* text;
  } cases[] = {
      {"", ""},        {"s", ""},       {"sF", ""}, {"sFUj", "OK"},
      {"sFUj4", "OK"}, {"sFU??", "OK"},  // symbols of no table, but no complete triple
  };
  KeyTables kt = Tables("00000000");
  for (const auto& c : cases) {
    std::string back = "unset";
    ASSERT_EQ(0, Decrypt(kt, c.cipher, &back)) << c.cipher;
    EXPECT_EQ(c.text, back) << c.cipher;
  }
}

// Longer texts are cut to what 8190 symbols carry; ours takes any length
// (9000 here) without a working copy to overflow.
TEST(TextCodec, LongTextsAreCutTo5460Bytes) {
  struct Case {
    std::size_t length;
    bool space_at_5460th;
  } cases[] = {{5459, false}, {5459, true},  {5460, false}, {5460, true}, {5461, false},
               {5461, true},  {5462, false}, {8190, false}, {8190, true}, {9000, false}};
  KeyTables kt = Tables("27182818");
  for (const auto& c : cases) {
    // For length 5459 the space goes on its last byte, index 5458, overwriting the \xe9. Otherwise
    // it goes on index 5459. space_at equal to length is never reached.
    std::size_t space_at = c.space_at_5460th ? (c.length == 5459 ? 5458 : 5459) : c.length;
    std::string text;
    for (std::size_t i = 0; i < c.length; ++i) {
      char ch = static_cast<char>('a' + i % 26);
      if (i == 5458) ch = '\xe9';
      if (i == space_at) ch = ' ';
      text += ch;
    }
    std::string cipher = Encrypt(kt, text);
    // Every case reaches 2730 triples: 5459 odd bytes pad to 5460.
    EXPECT_EQ(kCipherMaxSymbols, cipher.size()) << c.length;
    std::string back;
    ASSERT_EQ(0, Decrypt(kt, cipher, &back)) << c.length;
    EXPECT_EQ(RoundTripped(text), back) << c.length << " space " << c.space_at_5460th;
  }
}

TEST(TextCodec, DecryptHoldsAtMost4096Triples) {
  struct Case {
    std::size_t triples;
    const char* tail;  // symbols after the triples
    bool last_pair_ends_in_space;
    int rc;
    std::size_t length;
  } cases[] = {
      {4095, "", false, 0, 8190},   {4096, "", false, 0, 8192}, {4096, "", true, 0, 8191},
      {4096, "AB", false, 0, 8192}, {4097, "", false, -1, 0},   {5000, "", false, -1, 0},
  };
  KeyTables kt = Tables("31415926");
  for (const auto& c : cases) {
    std::string cipher;
    // Starting at 1 leaves room for the final triple, so `triples` triples in all. 4096 triples
    // give exactly 8192 bytes, and one more fails.
    for (std::size_t i = 1; i < c.triples; ++i)
      cipher += Triple(kt, 'x', static_cast<unsigned char>('a' + i % 26));
    cipher += Triple(kt, 'z', c.last_pair_ends_in_space ? ' ' : 'y');
    cipher += c.tail;
    std::string back;
    ASSERT_EQ(c.rc, Decrypt(kt, cipher, &back)) << c.triples;
    if (c.rc == 0) {
      EXPECT_EQ(c.length, back.size()) << c.triples;
      std::string end = c.last_pair_ends_in_space ? "z" : "zy";
      // The last pair surviving shows nothing was cut; a final pair of 'z' and space loses the
      // space, leaving 8191.
      EXPECT_EQ(end, back.substr(back.size() - end.size())) << c.triples;
    }
  }
}

// Our choice: a triple holding a symbol foreign to its table ends the
// decipher with -1 rather than giving text of no meaning.
TEST(TextCodec, SymbolOutsideItsTableFails) {
  KeyTables kt = Tables("31415926");
  // Each holds a byte foreign to one table: '?' to table 1, '8', 'a', space and \xff to the
  // 32-symbol tables, \xc3 to table 1.
  const char* bad_triples[] = {"?EW",
                               "tE?",
                               "t8W",
                               "tEa",
                               "t EW",
                               "\xc3"
                               "EW",
                               "tE\xff"};
  for (const char* bad : bad_triples) {
    EXPECT_EQ(-1, symbols_to_value(&kt, bad)) << bad;
    std::string back;
    EXPECT_EQ(-1, Decrypt(kt, bad, &back)) << bad;
    // Surrounded by valid triples, the bad symbols still fail mid-text, not only at the start.
    EXPECT_EQ(-1, Decrypt(kt, std::string("tEW") + bad + "tEW", &back)) << bad;
  }
}
