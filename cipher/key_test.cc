#include "cipher/key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher/alphabet.h"

namespace {

// Applies `step` literally `d` times to each group, one move at a time, so
// that a fault in the shortcut through precomputed powers shows up.
template <std::size_t G>
std::string ReferenceTable(const char* key, const char* alphabet, const std::array<int, G>& step) {
  std::string table(alphabet);
  for (std::size_t i = 0; i < 8; ++i) {
    int d = static_cast<unsigned char>(key[i]) - '0';
    for (int k = 0; k < d; ++k) {
      char moved[G];
      for (std::size_t p = 0; p < G; ++p)
        moved[static_cast<std::size_t>(step[p])] = table[i * G + p];
      table.replace(i * G, G, moved, G);
    }
  }
  return table;
}

struct Tables {
  std::string t1, t2, t3;
};

Tables Make(const char* key) {
  KeyTables kt;
  std::memset(&kt, 0x5A, sizeof kt);
  make_key_tables(key, &kt);
  return {kt.table1, kt.table2, kt.table3};
}

std::string Group(const std::string& table, std::size_t g, std::size_t i) {
  return table.substr(i * g, g);
}

}  // namespace

TEST(MakeSessionKey, SameEightDigitsEveryTimeInOneProcess) {
  char first[kSessionKeySize];
  char second[kSessionKeySize];
  std::memset(second, 'x', sizeof second);
  make_session_key(first);
  rand();  // Draws in between must not matter: the generator is seeded anew.
  make_session_key(second);
  EXPECT_STREQ(first, second);
  ASSERT_EQ(8u, std::strlen(first));

  // Digit k is (10 * r_k) >> 31 of the k-th draw after seeding with the pid.
  srand(static_cast<unsigned>(getpid()));
  for (int k = 0; k < 8; ++k) {
    long long r = rand();
    EXPECT_EQ('0' + static_cast<int>((10 * r) >> 31), first[k]) << "digit " << k;
  }
}

TEST(MakeKeyTables, ReproducesAgreedVectors) {
  Tables zero = Make("00000000");
  EXPECT_EQ(kAlphabet64, zero.t1);
  EXPECT_EQ(kAlphabet32, zero.t2);
  EXPECT_EQ(kAlphabet32, zero.t3);

  Tables pi = Make("31415926");
  EXPECT_EQ("ABCFGHDEKIJPLMNOSQRUVWXTaYZfbcdehigjklmnopqstuvrxyw23z01456/789+", pi.t1);
  EXPECT_EQ("BCDAHEFGIJKLPMNOTQRSXUVW23YZ6745", pi.t2);
  EXPECT_EQ("DCABGHFEIJKLOPNMSTRQWXVUZY325476", pi.t3);
}

// Covers digits, characters below '0' (no move), letters (17 moves), and
// bytes up to 255 (207 moves), which only a literal reference can vouch for.
TEST(MakeKeyTables, MatchesStepAppliedLiterallyDigitTimes) {
  const char* keys[] = {
      "00000000",
      "31415926",
      "27182818",
      "99999999",
      "12345678",
      " /!0\x01\x7f\x80\xff",  // below '0' or far above it
      "AAAAAAAA",
      "\xc8\xc8\xc8\xc8\xc8\xc8\xc8\xc8",
      "A\xc8"
      "9z 0\xff"
      "5",
  };
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    Tables t = Make(key);
    EXPECT_EQ(ReferenceTable(key, kAlphabet64, kStep1), t.t1);
    EXPECT_EQ(ReferenceTable(key, kAlphabet32, kStep2), t.t2);
    EXPECT_EQ(ReferenceTable(key, kAlphabet32, kStep3), t.t3);
  }
}

TEST(MakeKeyTables, CharacterBelowZeroLeavesItsGroupAlone) {
  Tables t = Make(
      " \x01/\x00"
      "0000");  // reads exactly eight characters, NUL included
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Group(kAlphabet64, 8, i), Group(t.t1, 8, i)) << i;
    EXPECT_EQ(Group(kAlphabet32, 4, i), Group(t.t2, 4, i)) << i;
    EXPECT_EQ(Group(kAlphabet32, 4, i), Group(t.t3, 4, i)) << i;
  }
}

TEST(MakeKeyTables, ChangingDigitIChangesOnlyGroupI) {
  const char base[] = "31415926";
  Tables b = Make(base);
  for (std::size_t i = 0; i < 8; ++i) {
    for (char digit = '0'; digit <= '9'; ++digit) {
      char key[kSessionKeySize];
      std::memcpy(key, base, sizeof key);
      key[i] = digit;
      Tables t = Make(key);
      for (std::size_t j = 0; j < 8; ++j) {
        if (j == i) continue;
        EXPECT_EQ(Group(b.t1, 8, j), Group(t.t1, 8, j)) << key << " group " << j;
        EXPECT_EQ(Group(b.t2, 4, j), Group(t.t2, 4, j)) << key << " group " << j;
        EXPECT_EQ(Group(b.t3, 4, j), Group(t.t3, 4, j)) << key << " group " << j;
      }
      // A group may only be rearranged, never take symbols from elsewhere.
      std::string g1 = Group(t.t1, 8, i), a1 = Group(kAlphabet64, 8, i);
      std::sort(g1.begin(), g1.end());
      std::sort(a1.begin(), a1.end());
      EXPECT_EQ(a1, g1) << key;
    }
  }
}

// The decoder's inverse tables must give every symbol its unique position
// and mark every other byte as foreign.
TEST(MakeKeyTables, InverseTablesGiveEachSymbolItsPosition) {
  for (const char* key : {"00000000", "31415926",
                          "A\xc8"
                          "9z 0\xff"
                          "5"}) {
    KeyTables kt;
    make_key_tables(key, &kt);
    struct {
      const char* table;
      const int8_t* pos;
      const char* alphabet;
    } tables[] = {{kt.table1, kt.pos1, kAlphabet64},
                  {kt.table2, kt.pos2, kAlphabet32},
                  {kt.table3, kt.pos3, kAlphabet32}};
    for (const auto& t : tables) {
      ASSERT_EQ(std::strlen(t.alphabet), std::strlen(t.table));
      for (int b = 0; b < 256; ++b) {
        const char* in_alpha = b != 0 ? std::strchr(t.alphabet, b) : nullptr;
        if (in_alpha == nullptr) {
          EXPECT_EQ(-1, t.pos[b]) << key << " byte " << b;
        } else {
          ASSERT_GE(t.pos[b], 0) << key << " byte " << b;
          EXPECT_EQ(static_cast<char>(b), t.table[t.pos[b]]) << key << " byte " << b;
        }
      }
    }
  }
}
