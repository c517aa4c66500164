/*
 * Reads, looks up, adds to and prunes the known-agents file. known_parse passes each setting line
 * through ParseLine, and builds a vector of keys plus a map from each name in known_name_key form
 * to its key's index; it refuses a name given two different keys. known_record and known_forget
 * both start with LockAndRead, which takes an exclusive flock on a separate ".lock" file and only
 * then reads. They finish with Replace, which rewrites the whole file atomically in its old mode,
 * so each read-modify-write happens while the lock's descriptor is open. known_name and LineOf
 * write names in the form ParseLine reads back.
 */
#include "agentctl/known.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agentctl/args.h"
#include "common/address.h"
#include "common/atomic_file.h"
#include "common/fd.h"
#include "common/io.h"
#include "common/strings.h"

namespace {

// The folder part of `path` ("." for none).
std::string Folder(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  // A slash in the first position, as in "/known", gives "/"; "a/b/known" gives "a/b".
  return slash == path ? "/" : std::string(path, static_cast<std::size_t>(slash - path));
}

// Reads one line, trimmed and neither blank nor a comment: the lookup
// keys of its names into `keys` and its key into `pin`. Returns 0, or -1
// for a line that is not NAME[,NAME]... SHA256:...
int ParseLine(std::string_view l, std::vector<std::string>* keys, KeyPin* pin) {
  keys->clear();
  std::size_t gap = l.find_first_of(" \t");
  // The first blank or tab ends the name list, so names cannot hold blanks; everything after the
  // next run of blanks must parse as one key.
  if (gap == std::string_view::npos) return -1;
  std::size_t second = l.find_first_not_of(" \t", gap);
  if (second == std::string_view::npos || key_pin_parse(l.substr(second), pin) != 0) return -1;
  std::string_view names = l.substr(0, gap);
  // A name is read as a C string from here on: a NUL would cut it to
  // another name (an empty host), and a control byte names no host.
  for (char c : names)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return -1;
  for (;;) {
    std::size_t comma = names.find(',');
    // Each name starts from 505, the port of a name that gives none.
    int port = kKnownDefaultPort;
    char host[kHostSize];
    if (parse_target(names.substr(0, comma), host, &port) != 0) return -1;
    keys->push_back(known_name_key(host, port));
    // With no comma left, substr(0, npos) took the whole rest, so that was the last name.
    if (comma == std::string_view::npos) return 0;
    names.remove_prefix(comma + 1);
  }
}

// The known-agents file, read under its lock: the lock is a file of its
// own that stays, as each rewrite replaces the file itself.
struct LockedFile {
  // Held only for its lock; the lock stays for as long as this descriptor is open.
  UniqueFd lock;
  std::string text;
  // A file that does not exist yet is written 0600; an existing file's mode replaces this.
  mode_t mode = 0600;
};

// Takes the lock of `path` (making its folder when missing) and reads the
// file as the last run left it. Returns 0, or -1 with `err`.
int LockAndRead(const char* path, LockedFile* f, std::span<char> err) {
  std::string folder = Folder(path);
  if (make_folders(folder.c_str(), 0700) != 0) {
    snprintf(err.data(), err.size(), "cannot make %s: %s", folder.c_str(), strerror(errno));
    return -1;
  }
  std::string lock_path = std::string(path) + ".lock";
  f->lock.reset(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  int rc = f->lock.ok() ? 0 : -1;
  while (rc == 0 && (rc = flock(f->lock.get(), LOCK_EX)) != 0 && errno == EINTR) rc = 0;
  if (rc != 0) {
    snprintf(err.data(), err.size(), "cannot lock %s: %s", lock_path.c_str(), strerror(errno));
    return -1;
  }
  UniqueFd in(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  // Keeping the mode means a file the user set to 0644 stays 0644 after the rewrite.
  if (in.ok() && fstat(in.get(), &st) == 0) f->mode = st.st_mode & 0777;
  // A missing file is not an error: the text stays empty and the rewrite creates the file.
  if ((!in.ok() && errno != ENOENT) ||
      (in.ok() && read_whole(in.get(), kKnownFileMax, &f->text) != 0)) {
    snprintf(err.data(), err.size(), "%s: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

int Replace(const char* path, const LockedFile& f, std::span<char> err) {
  if (write_file_atomic(path, f.text, f.mode, AtomicMode::kReplace) == 0) return 0;
  snprintf(err.data(), err.size(), "cannot write %s: %s", path, strerror(errno));
  return -1;
}

std::string LineOf(std::span<const std::string> names, const KeyPin& pin) {
  char fingerprint[kFingerprintSize];
  key_pin_text(pin, fingerprint);
  std::string line;
  for (const std::string& n : names) {
    if (!line.empty()) line += ',';
    line += n;
  }
  line += ' ';
  line += fingerprint;
  line += '\n';
  return line;
}

}  // namespace

std::string known_name_key(std::string_view host, int port) {
  char name[kManagerNameSize];
  std::string k;
  // Addresses take one form through normalise_name, and other hosts are lower-cased, so "AGENT1"
  // at 505 gives "agent1:505" and "0:0::1" at 7 gives "::1:7".
  if (normalise_name(host, name) > 0) {
    k = name;
  } else {
    k.assign(host);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  k += ':';
  k += std::to_string(port);
  return k;
}

int known_parse(std::string_view text, const char* source, KnownAgents* out, std::span<char> err) {
  int line = 0;
  std::string_view l;
  std::vector<std::string> keys;
  KeyPin pin;
  while (next_setting_line(&text, &line, &l)) {
    if (ParseLine(l, &keys, &pin) != 0) {
      snprintf(err.data(), err.size(), "%s:%d: not NAME[,NAME]... SHA256:...", source, line);
      return -1;
    }
    // Every name on the line maps to this index; a repeated name with the same pin keeps its first
    // line's index.
    auto index = static_cast<uint32_t>(out->keys.size());
    out->keys.push_back(KnownKey{pin, line});
    for (const std::string& k : keys) {
      auto [at, added] = out->names.emplace(k, index);
      if (added) continue;
      const KnownKey& first = out->keys[at->second];
      if (first.pin == pin) continue;
      // Which of the two is the agent's key only its administrator knows.
      std::string shown = k;
      // An IPv6 key has more than one colon, so it is bracketed for the message: "::1:7" becomes
      // "[::1]:7".
      if (std::count(shown.begin(), shown.end(), ':') > 1) {
        std::size_t colon = shown.rfind(':');
        shown = "[" + shown.substr(0, colon) + "]" + shown.substr(colon);
      }
      snprintf(err.data(), err.size(),
               "%s:%d and %s:%d give %s different keys (agentctl --forget %s removes both lines)",
               source, first.line, source, line, shown.c_str(), shown.c_str());
      return -1;
    }
  }
  // Counts distinct names, not lines.
  return static_cast<int>(out->names.size());
}

int known_read(const char* path, KnownAgents* out, std::span<char> err) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  // A missing file leaves `out` untouched and reads as zero names.
  if (!fd.ok() && errno == ENOENT) return 0;
  if (!fd.ok() || read_whole(fd.get(), kKnownFileMax, &text) != 0) {
    snprintf(err.data(), err.size(), "%s: %s", path, strerror(errno));
    return -1;
  }
  return known_parse(text, path, out, err);
}

const KnownKey* known_find(const KnownAgents& known, std::string_view host, int port) {
  auto it = known.names.find(known_name_key(host, port));
  return it != known.names.end() ? &known.keys[it->second] : nullptr;
}

std::string known_name(std::string_view host, int port) {
  bool v6 = host.find(':') != std::string_view::npos;
  // With port 505 even IPv6 stays bare ("::1"); ParseLine reads a bare IPv6 as port 505.
  if (port == kKnownDefaultPort) return std::string(host);
  std::string name;
  if (v6) name += '[';
  name.append(host);
  name += v6 ? "]:" : ":";
  name += std::to_string(port);
  return name;
}

std::string known_line(const KnownAgent& a) {
  std::string names[2] = {known_name(a.host, a.port), known_name(a.address, a.port)};
  // With no separate address, only the host name is written.
  return LineOf(std::span<const std::string>(names, a.address.empty() ? 1 : 2), a.pin);
}

int known_record(const char* path, std::span<const KnownAgent> add, std::span<char> err) {
  LockedFile f;
  if (LockAndRead(path, &f, err) != 0) return -1;
  KnownAgents known;
  if (known_parse(f.text, path, &known, err) < 0) return -1;
  // Terminates a last line the user left unterminated, so the appended line does not join onto it.
  if (!f.text.empty() && f.text.back() != '\n') f.text += '\n';
  int added = 0;
  std::vector<std::string> names;
  for (const KnownAgent& a : add) {
    names.clear();
    bool listed_otherwise = false;
    // Only the names not yet listed are collected. A name listed with another key drops the whole
    // agent, and an agent whose names are all listed with its key adds nothing.
    for (const std::string* host : {&a.host, &a.address}) {
      if (host->empty()) continue;
      auto it = known.names.find(known_name_key(*host, a.port));
      if (it == known.names.end())
        names.push_back(known_name(*host, a.port));
      else if (!(known.keys[it->second].pin == a.pin))
        listed_otherwise = true;
    }
    if (listed_otherwise || names.empty()) continue;
    auto index = static_cast<uint32_t>(known.keys.size());
    known.keys.push_back(KnownKey{a.pin, 0});
    for (const std::string* host : {&a.host, &a.address})
      if (!host->empty()) known.names.emplace(known_name_key(*host, a.port), index);
    f.text += LineOf(names, a.pin);
    ++added;
  }
  // Without additions the file is not rewritten at all.
  if (added > 0 && Replace(path, f, err) != 0) return -1;
  return added;
}

int known_forget(const char* path, std::string_view host, int port, std::span<char> err) {
  // No file names anything: nothing to lock, nor a folder to make.
  struct stat st;
  // Returns before LockAndRead, which would make the folder and the lock file.
  if (lstat(path, &st) != 0 && errno == ENOENT) return 0;
  LockedFile f;
  if (LockAndRead(path, &f, err) != 0) return -1;
  std::string target = known_name_key(host, port);
  std::string kept;
  kept.reserve(f.text.size());
  std::vector<std::string> keys;
  KeyPin pin;
  int removed = 0;
  std::string_view rest = f.text;
  // Each raw line keeps its own bytes and line end, so lines that are kept come out unchanged.
  // Trimming only prepares the copy given to ParseLine, and blank, comment or unreadable lines
  // always stay.
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::size_t take = end == std::string_view::npos ? rest.size() : end + 1;
    std::string_view raw = rest.substr(0, take);
    rest.remove_prefix(take);
    std::string_view l = raw;
    while (!l.empty() && std::strchr(" \t\r\n", l.back()) != nullptr) l.remove_suffix(1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    bool names_it = !l.empty() && l.front() != '#' && ParseLine(l, &keys, &pin) == 0 &&
                    std::find(keys.begin(), keys.end(), target) != keys.end();
    if (names_it)
      ++removed;
    else
      kept.append(raw);
  }
  // Nothing matched, so nothing is rewritten.
  if (removed == 0) return 0;
  f.text = std::move(kept);
  return Replace(path, f, err) == 0 ? removed : -1;
}
