#include "cipher/key.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cipher/alphabet.h"
#include "common/session_data.h"

namespace {

// Where the symbol at position p of a group ends up after k applications
// of the step, for every k up to the step's order (15 for table 1's
// cycles of 3 and 5, 4 for the 4-cycles of tables 2 and 3).
template <std::size_t N, std::size_t Order>
constexpr std::array<std::array<int, N>, Order> Powers(const std::array<int, N>& step) {
  std::array<std::array<int, N>, Order> pow{};
  for (std::size_t p = 0; p < N; ++p) pow[0][p] = static_cast<int>(p);
  for (std::size_t k = 1; k < Order; ++k)
    for (std::size_t p = 0; p < N; ++p) pow[k][p] = step[static_cast<std::size_t>(pow[k - 1][p])];
  return pow;
}

template <std::size_t N, std::size_t Order>
constexpr bool IsOrder(const std::array<int, N>& step) {
  auto pow = Powers<N, Order + 1>(step);
  for (std::size_t p = 0; p < N; ++p)
    if (pow[Order][p] != static_cast<int>(p)) return false;
  return true;
}

constexpr std::size_t kOrder1 = 15;
constexpr std::size_t kOrder2 = 4;
constexpr std::size_t kOrder3 = 4;
static_assert(IsOrder<8, kOrder1>(kStep1) && IsOrder<4, kOrder2>(kStep2) &&
              IsOrder<4, kOrder3>(kStep3));

constexpr auto kPow1 = Powers<8, kOrder1>(kStep1);
constexpr auto kPow2 = Powers<4, kOrder2>(kStep2);
constexpr auto kPow3 = Powers<4, kOrder3>(kStep3);

// Builds one table: group i of the alphabet moved by the step applied
// (key[i] - '0') times; a count of zero or less leaves the group alone.
template <std::size_t G, std::size_t Order>
void BuildTable(const char* key, const char* alphabet,
                const std::array<std::array<int, G>, Order>& pow, char* table, int8_t* pos) {
  for (std::size_t i = 0; i < 8; ++i) {
    int d = static_cast<unsigned char>(key[i]) - '0';
    const auto& move = pow[d > 0 ? static_cast<std::size_t>(d) % Order : 0];
    for (std::size_t p = 0; p < G; ++p)
      table[i * G + static_cast<std::size_t>(move[p])] = alphabet[i * G + p];
  }
  table[8 * G] = '\0';
  memset(pos, -1, 256);
  for (std::size_t p = 0; p < 8 * G; ++p)
    pos[static_cast<unsigned char>(table[p])] = static_cast<int8_t>(p);
}

}  // namespace

void make_session_key(char* key) {
  // rand() is random(): the same generator, seeded with the pid, runs here
  // on a state of its own. The library's state and lock would be two more
  // pages that each session process copies to write them.
  SESSION_WRITTEN static char state[128];  // 128 bytes: rand()'s kind of generator
  SESSION_WRITTEN static random_data generator;
  generator = random_data{};
  // Fails only for a state under 8 bytes.
  (void)initstate_r(static_cast<unsigned>(getpid()), state, sizeof state, &generator);
  int digits[8];
  for (int& d : digits) {
    int32_t r = 0;
    (void)random_r(&generator, &r);
    d = static_cast<int>(r * 10.0 / 2147483648.0);
  }
  snprintf(key, kSessionKeySize, "%d%d%d%d%d%d%d%d", digits[0], digits[1], digits[2], digits[3],
           digits[4], digits[5], digits[6], digits[7]);
}

void make_key_tables(const char* key, KeyTables* tables) {
  BuildTable(key, kAlphabet64, kPow1, tables->table1, tables->pos1);
  BuildTable(key, kAlphabet32, kPow2, tables->table2, tables->pos2);
  BuildTable(key, kAlphabet32, kPow3, tables->table3, tables->pos3);
}
