// Session keys and the three symbol tables derived from them.
#pragma once

#include <cstddef>
#include <cstdint>

/// Eight decimal digits and a terminator.
inline constexpr std::size_t kSessionKeySize = 9;

/// The three symbol tables one key gives (64, 32 and 32 symbols, each
/// terminated), with the position of every byte value in each table for
/// constant-time decoding (-1 for a byte that is not a symbol of the table).
struct KeyTables {
  char table1[65];
  char table2[33];
  char table3[33];
  int8_t pos1[256];
  int8_t pos2[256];
  int8_t pos3[256];
};

/// Writes a key drawn from the C generator seeded with the process id into
/// `key` (9 bytes). Every key drawn in one process is the same.
void make_session_key(char* key);

/// Fills `tables` from the first eight characters of `key`.
void make_key_tables(const char* key, KeyTables* tables);
