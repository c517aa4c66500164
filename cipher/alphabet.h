// The cipher's constants: two alphabets and three permutation steps. Every
// peer and every registry line depend on them; they never change.
#pragma once

#include <array>
#include <cstddef>

inline constexpr char kAlphabet64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kAlphabet32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

/// One application of a step moves the symbol at position p of a group to
/// position STEP[p].
inline constexpr std::array<int, 8> kStep1 = {1, 2, 0, 4, 5, 6, 7, 3};
inline constexpr std::array<int, 4> kStep2 = {1, 2, 3, 0};
inline constexpr std::array<int, 4> kStep3 = {3, 2, 0, 1};

namespace cipher_detail {

template <std::size_t N>
constexpr bool IsPermutation(const std::array<int, N>& step) {
  std::array<bool, N> seen{};
  for (int p : step) {
    if (p < 0 || p >= static_cast<int>(N) || seen[static_cast<std::size_t>(p)]) return false;
    seen[static_cast<std::size_t>(p)] = true;
  }
  return true;
}

template <std::size_t N>
constexpr bool AllDistinct(const char (&s)[N]) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (s[i] <= ' ' || s[i] > '~') return false;
    for (std::size_t j = i + 1; j + 1 < N; ++j)
      if (s[i] == s[j]) return false;
  }
  return true;
}

}  // namespace cipher_detail

static_assert(sizeof kAlphabet64 == 65 && sizeof kAlphabet32 == 33);
static_assert(cipher_detail::AllDistinct(kAlphabet64) && cipher_detail::AllDistinct(kAlphabet32),
              "alphabet symbols must be distinct printable characters other than space");
static_assert(cipher_detail::IsPermutation(kStep1) && cipher_detail::IsPermutation(kStep2) &&
                  cipher_detail::IsPermutation(kStep3),
              "every step must be a permutation of its group");
static_assert(kStep2 != kStep3, "tables 2 and 3 need different steps");
