// The text codec: every two bytes of text become three cipher symbols.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/key.h"

/// Longest text encrypt_text takes (longer texts are cut to 5460 bytes
/// of cipher output), and the size of its working area.
inline constexpr std::size_t kCipherWorkSize = 8192;
/// Most symbols encrypt_text writes (2730 triples).
inline constexpr std::size_t kCipherMaxSymbols = 8190;
/// Most text bytes encrypt_text takes: 5460 fit into kCipherMaxSymbols.
inline constexpr std::size_t kCipherMaxTextBytes = kCipherMaxSymbols / 3 * 2;
/// Output area encrypt_text needs: symbols and terminator.
inline constexpr std::size_t kCipherTextSize = kCipherMaxSymbols + 1;
/// Most bytes decrypt_text yields (4096 triples).
inline constexpr std::size_t kPlainMaxBytes = 8192;
/// Output area decrypt_text needs: bytes and terminator.
inline constexpr std::size_t kPlainTextSize = kPlainMaxBytes + 1;

/// Enciphers the terminated `text` into `out` (kCipherTextSize bytes).
void encrypt_text(const KeyTables* tables, const char* text, char* out);

/// Deciphers the terminated cipher text `in` into `out` (kPlainTextSize
/// bytes). Returns 0, or -1 when the text would exceed 8192 bytes or holds a
/// symbol that is not in its table; `out` is then not to be used.
[[nodiscard]] int decrypt_text(const KeyTables* tables, const char* in, char* out);

/// The three symbols that carry `value`, first symbol first.
void value_to_symbols(const KeyTables* tables, uint16_t value, char symbols[3]);

/// The value three symbols carry, or -1 when one of them is not in its table.
int symbols_to_value(const KeyTables* tables, const char symbols[3]);
