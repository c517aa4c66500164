#include "agentctl/known.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agentctl/args.h"
#include "common/atomic_file.h"
#include "common/fd.h"
#include "common/io.h"
#include "common/strings.h"

namespace {

constexpr int kKnownDefaultPort = 505;

std::string Key(std::string_view host, int port) {
  std::string k(host);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k + ":" + std::to_string(port);
}

// The folder part of `path` ("." for none).
std::string Folder(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  return slash == path ? "/" : std::string(path, static_cast<std::size_t>(slash - path));
}

}  // namespace

int known_parse(std::string_view text, KnownAgents* out, std::span<char> err) {
  int line = 0;
  std::string_view l;
  while (next_setting_line(&text, &line, &l)) {
    std::size_t gap = l.find_first_of(" \t");
    std::size_t second = gap == std::string_view::npos ? gap : l.find_first_not_of(" \t", gap);
    KnownKey k;
    k.line = line;
    int port = kKnownDefaultPort;
    char host[kHostSize];
    if (second == std::string_view::npos || parse_target(l.substr(0, gap), host, &port) != 0 ||
        key_pin_parse(l.substr(second), &k.pin) != 0) {
      snprintf(err.data(), err.size(), "line %d: not HOST[:PORT] SHA256:...", line);
      return -1;
    }
    auto index = static_cast<uint32_t>(out->keys.size());
    if (out->names.emplace(Key(host, port), index).second) out->keys.push_back(k);
  }
  return static_cast<int>(out->names.size());
}

int known_read(const char* path, KnownAgents* out, std::span<char> err) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.ok() && errno == ENOENT) return 0;
  if (!fd.ok() || read_whole(fd.get(), kKnownFileMax, &text) != 0) {
    snprintf(err.data(), err.size(), "%s: %s", path, strerror(errno));
    return -1;
  }
  char why[128];
  if (known_parse(text, out, why) < 0) {
    snprintf(err.data(), err.size(), "%s %s", path, why);
    return -1;
  }
  return static_cast<int>(out->names.size());
}

const KnownKey* known_find(const KnownAgents& known, std::string_view host, int port) {
  auto it = known.names.find(Key(host, port));
  return it != known.names.end() ? &known.keys[it->second] : nullptr;
}

std::string known_line(std::string_view host, int port, const KeyPin& pin) {
  char fingerprint[kFingerprintSize];
  key_pin_text(pin, fingerprint);
  // "[::1]:505" for an IPv6 host, as URLs write it.
  bool v6 = host.find(':') != std::string_view::npos;
  std::string line;
  if (v6) line += '[';
  line.append(host);
  line += v6 ? "]:" : ":";
  line += std::to_string(port);
  line += ' ';
  line += fingerprint;
  line += '\n';
  return line;
}

int known_record(const char* path, std::span<const KnownAgent> add, std::span<char> err) {
  std::string folder = Folder(path);
  if (make_folders(folder.c_str(), 0700) != 0) {
    snprintf(err.data(), err.size(), "cannot make %s: %s", folder.c_str(), strerror(errno));
    return -1;
  }
  // The file itself is replaced by each rewrite, so the lock is a file of
  // its own that stays.
  std::string lock_path = std::string(path) + ".lock";
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  int rc = lock.ok() ? 0 : -1;
  while (rc == 0 && (rc = flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) rc = 0;
  if (rc != 0) {
    snprintf(err.data(), err.size(), "cannot lock %s: %s", lock_path.c_str(), strerror(errno));
    return -1;
  }
  // Under the lock: the file as the last run left it.
  std::string text;
  mode_t mode = 0600;
  UniqueFd in(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (in.ok() && fstat(in.get(), &st) == 0) mode = st.st_mode & 0777;
  if ((!in.ok() && errno != ENOENT) ||
      (in.ok() && read_whole(in.get(), kKnownFileMax, &text) != 0)) {
    snprintf(err.data(), err.size(), "%s: %s", path, strerror(errno));
    return -1;
  }
  KnownAgents known;
  char why[128];
  if (known_parse(text, &known, why) < 0) {
    snprintf(err.data(), err.size(), "%s %s", path, why);
    return -1;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  int added = 0;
  for (const KnownAgent& a : add) {
    if (!known.names.emplace(Key(a.host, a.port), known.keys.size()).second) continue;
    known.keys.push_back(KnownKey{a.pin, 0});
    text += known_line(a.host, a.port, a.pin);
    ++added;
  }
  if (added > 0 && write_file_atomic(path, text, mode, AtomicMode::kReplace) != 0) {
    snprintf(err.data(), err.size(), "cannot write %s: %s", path, strerror(errno));
    return -1;
  }
  return added;
}
