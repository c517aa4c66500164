// The plain command line sent to the agent: its words, the agent's rule for
// matching a command word, and the password some commands carry.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

#include "protocol/limits.h"

/// Command text area: text and terminator.
inline constexpr std::size_t kCommandTextSize = kCommandTextMax + 1;
/// Longest password the agent's registry keeps.
inline constexpr std::size_t kPasswordMax = 255;
/// Password area: password and terminator.
inline constexpr std::size_t kPasswordSize = kPasswordMax + 1;

/// True when the agent would take `word` for `keyword`: the word's first N
/// characters equal the keyword's N characters, letter case ignored.
bool word_matches(std::string_view word, std::string_view keyword);

/// True for every word the agent takes for "quit" (no reply follows).
bool is_quit_word(std::string_view word);

/// True for the words whose argument is a password ("active", "passwd",
/// "deactivate", by the agent's rule).
bool takes_password(std::string_view word);

/// The first word of a command line (up to its first space).
std::string_view command_word(std::string_view line);

/// The agent's command named exactly by `word` (letter case aside), or null.
const char* exact_command(std::string_view word);

/// The command nearest to `word`: the one the agent would run for it (a
/// command its word begins with), else one that begins with the word, else
/// the fewest edits away.
const char* nearest_command(std::string_view word);

/// Refuses a command word that is not exactly one of the agent's commands:
/// the agent would run the command it begins with ("updatexyz" runs
/// "update"). Returns 0, or -1 with a reason naming the nearest command in
/// `err`.
int check_command_word(std::string_view word, std::span<char> err);

/// Room for a command shown in output: its word, and either its arguments or
/// the mask for a password.
inline constexpr std::size_t kShownCommandSize = 256;

/// Writes `line` as it may be shown: a password argument ("active",
/// "passwd", "deactivate") replaced by the mask the agent's log uses
/// ("********"), and cut to fit `out`.
void mask_command(std::string_view line, std::span<char> out);

/// Joins `words` with single spaces into `out`. Returns the length, or -1
/// (with a reason in `err`) for no words, an empty first word, a CR or LF
/// anywhere, or a text longer than kCommandTextMax.
int build_command(std::span<char* const> words, std::span<char> out, std::span<char> err);

/// Appends " " and `password` to the command text in `out` (whose length is
/// `len`). Returns the new length, or -1 when it does not fit.
int append_argument(std::span<char> out, int len, const char* password);

/// Reads a password, the first line of `in`, into `out` (kPasswordSize
/// bytes). Returns 0, or -1 with a reason in `err`: nothing to read, an
/// empty or overlong password, or one that begins or ends with a space (the
/// agent would drop those spaces).
int read_password(FILE* in, std::span<char> out, std::span<char> err);

/// Reads the password from the file `path` as read_password does. Writes a
/// warning to standard error when others may read the file.
int read_password_file(const char* path, std::span<char> out, std::span<char> err);

struct Options;

/// Builds the command of the command line into `out` (kCommandTextSize
/// bytes): its words, and for "active", "passwd" and "deactivate" without
/// an argument the password from standard input or the password file.
/// Returns the length, or -1 with the reason in `err`.
int make_command(const Options& opt, std::span<char> out, std::span<char> err);
