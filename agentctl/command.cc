/*
 * Implements the command-word rules and command-text assembly used by agentctl. A word names a
 * command when it begins with the command's keyword, letter case ignored, and that prefix rule
 * drives the exact check, the quit and password tests and the suggestions. make_command is the
 * entry point: build_command joins the words into `out`, and check_command_word refuses an inexact
 * word unless --raw is set. Then, for commands that carry a password, it reads one through
 * read_password or read_password_file and adds it with append_argument. Every buffer that held a
 * password is zeroed with explicit_bzero before returning, on success and failure alike.
 */
#include "agentctl/command.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "agentctl/args.h"
#include "common/fd.h"
#include "common/strings.h"
#include "protocol/commands.h"
#include "protocol/limits.h"

// Compares only keyword.size() bytes, so "pingpong" matches "ping" while the shorter "pin" does
// not.
bool word_matches(std::string_view word, std::string_view keyword) {
  return word.size() >= keyword.size() &&
         strncasecmp(word.data(), keyword.data(), keyword.size()) == 0;
}

bool is_quit_word(std::string_view word) {
  // Null when no command matches, so the `c &&` test makes an unknown word simply not a quit word.
  const Command* c = find_command(word);
  return c && c->action == Action::kQuit;
}

bool takes_password(std::string_view word) { return carries_password(find_command(word)); }

std::string_view command_word(std::string_view line) {
  // Cuts at the first space only: "update  a b" gives "update".
  std::size_t sp = line.find(' ');
  return sp == std::string_view::npos ? line : line.substr(0, sp);
}

const char* exact_command(std::string_view word) {
  // Equal length plus a prefix match means equal apart from letter case; returns the table's own
  // spelling.
  for (const Command& c : kCommands)
    if (word.size() == std::strlen(c.keyword) && word_matches(word, c.keyword)) return c.keyword;
  return nullptr;
}

namespace {

// Edits (insert, delete, replace) between `a` and `b`, letter case aside;
// words longer than kMaxWord count as far from every command.
constexpr std::size_t kMaxWord = 32;

// Levenshtein distance kept in one row: before row i is done, row[j] holds the distance between
// a[0..i-1) and b[0..j). The early SIZE_MAX return is what keeps row, sized kMaxWord + 1, from
// being overrun. For example "pnig" against "ping" costs two replacements, giving 2.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  if (a.size() > kMaxWord || b.size() > kMaxWord) return SIZE_MAX;
  std::size_t row[kMaxWord + 1];
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diag keeps the previous row's value at j - 1, which is overwritten before it is needed.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      bool same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                  tolower(static_cast<unsigned char>(b[j - 1]));
      std::size_t best = diag + (same ? 0 : 1);
      if (up + 1 < best) best = up + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      row[j] = best;
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

// The order matches the agent. First comes a keyword the word begins with, which is what the agent
// would run. Next comes a keyword beginning with the word, so "roll" gives "rollback". Last comes
// the fewest edits, with ties going to the earlier table entry because the test is a strict `<`.
// The empty word skips the second pass, since every keyword begins with it.
const char* nearest_command(std::string_view word) {
  for (const Command& c : kCommands)
    if (word_matches(word, c.keyword)) return c.keyword;
  // A word cut short ("roll") names the command it begins.
  for (const Command& c : kCommands)
    if (!word.empty() && word_matches(c.keyword, word)) return c.keyword;
  // When every word is longer than kMaxWord all distances are SIZE_MAX, so the first command is
  // returned.
  const char* best = kCommands[0].keyword;
  std::size_t best_distance = SIZE_MAX;
  for (const Command& c : kCommands) {
    std::size_t d = edit_distance(word, c.keyword);
    if (d < best_distance) {
      best = c.keyword;
      best_distance = d;
    }
  }
  return best;
}

int check_command_word(std::string_view word, std::span<char> err) {
  if (exact_command(word) != nullptr) return 0;
  // The word reaches a terminal: show at most its first bytes, printable.
  char shown[40];
  // Keeps at most 39 bytes plus the terminator, and replaces control and non-ASCII bytes with '?':
  // "x\x1b[2J" is shown as "x?[2J".
  std::size_t n = 0;
  for (char ch : word) {
    if (n + 1 >= sizeof shown) break;
    unsigned char u = static_cast<unsigned char>(ch);
    shown[n++] = u >= 0x20 && u < 0x7F ? ch : '?';
  }
  shown[n] = '\0';
  const char* near = nearest_command(word);
  // When the word begins with the suggestion, the agent would really run that command, so the
  // message says so rather than asking.
  if (word_matches(word, near))
    snprintf(err.data(), err.size(),
             "unknown command '%s%s': the agent would run '%s' (--raw sends it as it is)", shown,
             n < word.size() ? "..." : "", near);
  else
    snprintf(err.data(), err.size(), "unknown command '%s%s' (did you mean '%s'?)", shown,
             n < word.size() ? "..." : "", near);
  return -1;
}

void mask_command(std::string_view line, std::span<char> out) {
  std::string_view word = command_word(line);
  std::string_view rest = line.substr(word.size());
  // Hides only when something other than spaces follows a password word, so a bare "deactivate" is
  // shown as it is.
  bool hide = takes_password(word) && rest.find_first_not_of(' ') != std::string_view::npos;
  // The `%.*s` precision prints the word or the whole line from a string_view that need not be
  // terminated; snprintf cuts the result to fit `out`.
  snprintf(out.data(), out.size(), "%.*s%s%s", static_cast<int>(hide ? word.size() : line.size()),
           line.data(), hide ? " " : "", hide ? kMask : "");
}

int build_command(std::span<char* const> words, std::span<char> out, std::span<char> err) {
  // Rejects an empty first word as well as no words at all.
  if (words.empty() || words[0][0] == '\0') {
    snprintf(err.data(), err.size(), "no command given");
    return -1;
  }
  std::size_t len = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w(words[i]);
    if (w.find_first_of("\r\n") != std::string_view::npos) {
      snprintf(err.data(), err.size(), "a command cannot hold a line end");
      return -1;
    }
    // Counts the separating space and is checked before any byte is written. The need + 1 test
    // leaves room for the terminator, so `out` is never overrun. For example, "update" (6) + 1 +
    // (kCommandTextMax - 7) is exactly kCommandTextMax.
    std::size_t need = len + (i > 0 ? 1 : 0) + w.size();
    if (need > kCommandTextMax || need + 1 > out.size()) {
      snprintf(err.data(), err.size(), "command longer than %zu bytes", kCommandTextMax);
      return -1;
    }
    if (i > 0) out[len++] = ' ';
    std::memcpy(out.data() + len, w.data(), w.size());
    len += w.size();
  }
  out[len] = '\0';
  // The length does not include the terminator.
  return static_cast<int>(len);
}

int append_argument(std::span<char> out, int len, const char* password) {
  std::size_t n = std::strlen(password);
  std::size_t need = static_cast<std::size_t>(len) + 1 + n;
  if (need > kCommandTextMax || need + 1 > out.size()) return -1;
  out[static_cast<std::size_t>(len)] = ' ';
  // n + 1 also copies the password's terminator; `len` must be the current text length.
  std::memcpy(out.data() + len + 1, password, n + 1);
  return static_cast<int>(need);
}

int read_password(FILE* in, std::span<char> out, std::span<char> err) {
  // One byte more than a password, so that an overlong line is noticed.
  char line[kPasswordSize + 2];
  if (fgets(line, sizeof line, in) == nullptr) {
    snprintf(err.data(), err.size(), "no password to read");
    return -1;
  }
  // The length after the line end is cut off; "s3cret\r\n" gives 6.
  std::size_t n = static_cast<std::size_t>(chop_newline(line));
  int rc = 0;
  if (n == 0) {
    snprintf(err.data(), err.size(), "the password is empty");
    rc = -1;
  } else if (n > kPasswordMax) {
    snprintf(err.data(), err.size(), "the password is longer than %zu bytes", kPasswordMax);
    rc = -1;
  } else if (line[0] == ' ' || line[n - 1] == ' ') {
    snprintf(err.data(), err.size(), "the password begins or ends with a space");
    rc = -1;
  } else if (copy_string(out, std::string_view(line, n)) != 0) {
    snprintf(err.data(), err.size(), "the password does not fit");
    rc = -1;
  }
  // Zeroed on every path, success included, so the local copy does not outlive the call.
  explicit_bzero(line, sizeof line);
  return rc;
}

int read_password_file(const char* path, std::span<char> out, std::span<char> err) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    snprintf(err.data(), err.size(), "%s: %s", path, strerror(errno));
    return -1;
  }
  struct stat st;
  // 077 are the group and other permission bits; the file is still read when any are set.
  if (fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0)
    fprintf(stderr, "agentctl: warning: %s can be read by others\n", path);
  UniqueFile f(fdopen(fd.get(), "re"));
  if (!f) {
    snprintf(err.data(), err.size(), "%s: %s", path, strerror(errno));
    return -1;
  }
  // Released only after fdopen succeeded: from then on the FILE owns the descriptor, while a
  // failed fdopen leaves UniqueFd to close it.
  fd.release();
  // Unbuffered, so that no copy of the password stays in a stdio buffer.
  setvbuf(f.get(), nullptr, _IONBF, 0);
  return read_password(f.get(), out, err);
}

// Order matters. Text building comes first so an empty command is refused before anything else,
// then the word check, then the password rules. A word without a password refuses a password
// source, arguments given on the command line count as the password, and otherwise a source is
// required.
int make_command(const Options& opt, std::span<char> out, std::span<char> err) {
  int len = build_command(opt.words, out, err);
  if (len < 0) return -1;
  if (!opt.raw && check_command_word(opt.words[0], err) != 0) return -1;
  bool from_source = opt.password_stdin || opt.password_file != nullptr;
  if (!takes_password(opt.words[0])) {
    if (from_source) {
      snprintf(err.data(), err.size(), "%s takes no password", opt.words[0]);
      return -1;
    }
    return len;
  }
  if (opt.words.size() > 1) {
    if (from_source) {
      snprintf(err.data(), err.size(), "the password is given twice");
      return -1;
    }
    fprintf(stderr,
            "agentctl: warning: a password on the command line shows in the process list;"
            " use --password-stdin or --password-file\n");
    return len;
  }
  if (!from_source) {
    snprintf(err.data(), err.size(), "%s needs a password: --password-stdin or --password-file",
             opt.words[0]);
    return -1;
  }
  char password[kPasswordSize];
  int rc;
  if (opt.password_stdin) {
    setvbuf(stdin, nullptr, _IONBF, 0);
    rc = read_password(stdin, password, err);
  } else {
    rc = read_password_file(opt.password_file, password, err);
  }
  if (rc == 0) {
    len = append_argument(out, len, password);
    // A failed append leaves rc at 0 but len at -1, which is what is returned.
    if (len < 0) snprintf(err.data(), err.size(), "command longer than %zu bytes", kCommandTextMax);
  }
  // Cleared whether reading or appending failed or succeeded.
  explicit_bzero(password, sizeof password);
  return rc == 0 ? len : -1;
}
