// Registry fixtures for tests and the fuzz target: record lines written
// through the cipher under chosen keys, and reading them back.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "cipher/codec.h"
#include "cipher/key.h"

namespace registry_testing {

/// The record line of `plain` under the eight-digit `key`, without its LF.
inline std::string RecordLine(const std::string& key, std::string plain) {
  if (plain.size() % 2 != 0) plain += ' ';
  KeyTables tables;
  make_key_tables(key.c_str(), &tables);
  std::string code(kCipherTextSize, '\0');
  encrypt_text(&tables, plain.c_str(), code.data());
  code.resize(std::strlen(code.c_str()));
  return key.substr(0, 4) + code + key.substr(4, 4);
}

/// The plain text of a record line (line end allowed), or "?" when it does
/// not decipher.
inline std::string PlainOf(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.size() < 8) return "?";
  std::string key = line.substr(0, 4) + line.substr(line.size() - 4);
  std::string code = line.substr(4, line.size() - 8);
  KeyTables tables;
  make_key_tables(key.c_str(), &tables);
  std::string plain(kPlainTextSize, '\0');
  if (decrypt_text(&tables, code.c_str(), plain.data()) != 0) return "?";
  plain.resize(std::strlen(plain.c_str()));
  return plain;
}

/// The file's lines, each with its LF when it has one.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace registry_testing
