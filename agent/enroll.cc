/*
 * Carries out --enroll as three steps, each run only when the one before succeeded: the registry
 * record, the allow-list line and, when a key is given, a line in managers.pins. Each step appends
 * a phrase to one summary string, which AdminRecord logs whether or not a later step fails. Both
 * list files are read whole through ReadList and rewritten whole through AppendLine, so a repeated
 * enrolment that finds its entries writes nothing. Address and key are checked before any step,
 * and the running agent is sent SIGHUP only after every step succeeded.
 */
#include "agent/enroll.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/access.h"
#include "agent/admin_record.h"
#include "agent/local_admin.h"
#include "common/address.h"
#include "common/atomic_file.h"
#include "common/fd.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/strings.h"
#include "registry/lookup.h"
#include "registry/record.h"
#include "transport/keys.h"
#include "transport/tls_server.h"

namespace {

// Largest allow-list or pins file --enroll rewrites.
constexpr std::size_t kListFileMax = 64u << 20;

// Reads `path` whole; a missing file is empty. Returns 0 or -1.
int ReadList(const char* path, std::string* text) {
  // O_NOFOLLOW makes a symbolic link at `path` fail to open, and that error, unlike ENOENT, is
  // returned as -1.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    text->clear();
    return errno == ENOENT ? 0 : -1;
  }
  return read_whole(fd.get(), kListFileMax, text);
}

// Writes `text` plus `line` as `path` in one step, making its folder
// (0755: what it holds is public) when missing. Returns 0 or -1.
int AppendLine(const char* path, std::string text, const std::string& line) {
  char folder[4200];
  snprintf(folder, sizeof folder, "%s", path);
  char* slash = strrchr(folder, '/');
  // A path such as "/x" has its only slash at the start, so there is no folder to make.
  if (slash != nullptr && slash != folder) {
    *slash = '\0';
    if (make_folders(folder, 0755) != 0) return -1;
  }
  // Without this, a file whose last line lacks its newline would have the new entry glued onto
  // that line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line;
  return write_file_atomic(path, text, 0644, AtomicMode::kReplace);
}

// A password nobody has to choose: 24 characters of an alphabet without
// blanks or look-alikes, from the kernel's generator.
int RandomPassword(char* out) {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;
  // The alphabet has 24 + 24 + 8 = 56 characters, so 256 % 56 = 32 and bytes from 224 up are
  // skipped. About one byte in eight is dropped, so 48 bytes almost always yield 24 characters;
  // when they do not, -1 is returned.
  unsigned char bytes[kEnrollRandomLength * 2];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return -1;
  int n = 0;
  // Bytes at or above the alphabet's last multiple are dropped: no bias.
  for (unsigned char b : bytes) {
    if (b >= 256 - 256 % kSize) continue;
    out[n++] = kAlphabet[b % kSize];
    if (n == kEnrollRandomLength) break;
  }
  out[n] = '\0';
  return n == kEnrollRandomLength ? 0 : -1;
}

// The registry record. Prints what happened; returns 0 or 1.
int Register(const char* name, std::string* done) {
  char kept[kEnrollPasswordMax + 2];
  // A return of 1 means the manager already has a record; only that fact is kept, and the buffer
  // is wiped at once.
  bool registered = get_manager_key(name, kept, sizeof kept) == 1;
  explicit_bzero(kept, sizeof kept);
  char password[kEnrollPasswordMax + 2];
  // A password piped in is the administrator's; with none (a terminal, or
  // nothing on standard input) the agent makes one.
  int given = isatty(STDIN_FILENO) ? 0 : ReadStdinLine(password, sizeof password);
  bool piped = given > 0;
  if (given < 0) {
    fprintf(stderr, "agent: --enroll: the password on standard input is too long\n");
    return 1;
  }
  // A piped password replaces an existing one ("password changed"); without one, an enrolled
  // manager is left as it is.
  if (!piped && registered) {
    printf("manager %s: already enrolled, its password kept\n", name);
    *done += "registered already";
    return 0;
  }
  if (!piped && RandomPassword(password) != 0) {
    fprintf(stderr, "agent: --enroll: no random password: %s\n", strerror(errno));
    return 1;
  }
  int status = StoreManagerPassword(name, password);
  // The password is printed only when it was made here and stored, never when it was piped in.
  if (status == 0 && !piped)
    printf("manager %s: its password, shown this once: %s\n", name, password);
  explicit_bzero(password, sizeof password);
  *done += registered ? "password changed" : "registered";
  return status;
}

// The allow-list entry. Returns 0 or 1.
int Allow(const char* name, const IpAddress& addr, const char* user, std::string* done) {
  std::string text;
  AllowList list;
  int bad = 0;
  if (ReadList(kAllowFilePath, &text) != 0 || AddAllowedText(&list, text, &bad) != 0) {
    fprintf(stderr, "agent: --enroll: %s cannot be read or holds an invalid line (%d)\n",
            kAllowFilePath, bad);
    return 1;
  }
  // When the address is already admitted by the list as it stands, the file is not rewritten.
  if (IsAllowed(&list, addr)) {
    *done += ", allowed already";
    return 0;
  }
  // The line holds the normalised name, and the comment records the invoking user for anyone
  // reading the file later.
  std::string line = std::string(name) + "  # enrolled by " + user + "\n";
  if (AppendLine(kAllowFilePath, text, line) != 0) {
    fprintf(stderr, "agent: --enroll: cannot write %s: %s\n", kAllowFilePath, strerror(errno));
    return 1;
  }
  printf("manager %s allowed in %s\n", name, kAllowFilePath);
  *done += ", allowed in ";
  *done += kAllowFilePath;
  return 0;
}

// The manager's key in managers.pins. Returns 0 or 1.
int Pin(const char* dir, const char* name, const char* key, std::string* done) {
  char path[4200];
  snprintf(path, sizeof path, "%s/%s", dir, kManagersPinsFile);
  std::string text;
  if (ReadList(path, &text) != 0) {
    fprintf(stderr, "agent: --enroll: cannot read %s: %s\n", path, strerror(errno));
    return 1;
  }
  // A key is a line's first word; the same key twice would say nothing new.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // Matches whole first words only: for key "SHA256:abc", the line "SHA256:abc" or "SHA256:abc
    // x" matches, but "SHA256:abcd" does not. A key already pinned under another manager's heading
    // also counts as pinned.
    if (line.substr(0, strlen(key)) == key &&
        (line.size() == strlen(key) || line[strlen(key)] == ' ' || line[strlen(key)] == '\t')) {
      *done += ", key pinned already";
      return 0;
    }
    at = end + 1;
  }
  std::string line = std::string(key) + "\n";
  // The pins file allows no comment after a key: the manager is named above it.
  if (AppendLine(path, text, "# manager " + std::string(name) + "\n" + line) != 0) {
    fprintf(stderr, "agent: --enroll: cannot write %s: %s\n", path, strerror(errno));
    return 1;
  }
  printf("manager %s: key %s pinned in %s\n", name, key, path);
  *done += ", key ";
  *done += key;
  *done += " pinned";
  return 0;
}

}  // namespace

bool LooksLikeFingerprint(const char* text) {
  std::size_t prefix = strlen(kFingerprintPrefix);
  // The prefix plus 43 characters is the unpadded base64 form of a 32-byte SHA-256 digest; '='
  // padding is refused by the character check below.
  if (strncmp(text, kFingerprintPrefix, prefix) != 0 || strlen(text) != prefix + 43) return false;
  for (const char* p = text + prefix; *p != '\0'; ++p) {
    bool ok = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
              *p == '+' || *p == '/';
    if (!ok) return false;
  }
  return true;
}

int SignalRunningAgent() {
  std::string text;
  if (ReadList(kPidPath, &text) != 0 || text.empty()) return 0;
  long pid = strtol(text.c_str(), nullptr, 10);
  // 0 and 1 are skipped, as are negative values, which kill would take as process groups.
  if (pid <= 1) return 0;
  // A pid file outlives its process: the pid may be another program's now.
  char comm_path[64], comm[32] = "";
  snprintf(comm_path, sizeof comm_path, "/proc/%ld/comm", pid);
  UniqueFd fd(open(comm_path, O_RDONLY | O_CLOEXEC));
  ssize_t n = fd.get() >= 0 ? read(fd.get(), comm, sizeof comm - 1) : -1;
  if (n <= 0) return 0;
  comm[n] = '\0';
  comm[strcspn(comm, "\n")] = '\0';
  // "agent-tls" is accepted too, since an agent that starts again for new TLS files runs under
  // that name.
  if (strcmp(comm, "agent") != 0 && strcmp(comm, "agent-tls") != 0) return 0;
  if (kill(static_cast<pid_t>(pid), SIGHUP) != 0) return 0;
  return static_cast<int>(pid);
}

int EnrollNewManager(const StartupSettings& settings) {
  char name[kManagerNameSize];
  IpAddress addr;
  if (normalise_name(settings.manager, name) < 0 || address_parse(name, &addr) != 0) {
    char shown[kEchoSize];
    fprintf(stderr, "agent: --enroll: not an IPv4 or IPv6 address: '%s'\n",
            echo_text(shown, settings.manager));
    return kUsageStatus;
  }
  if (settings.manager_key != nullptr && !LooksLikeFingerprint(settings.manager_key)) {
    char shown[kEchoSize];
    fprintf(stderr,
            "agent: --manager-key: not a key's fingerprint (SHA256:..., as agentctl --make-key "
            "prints it): '%s'\n",
            echo_text(shown, settings.manager_key));
    return kUsageStatus;
  }
  const char* dir = settings.tls_dir != nullptr ? settings.tls_dir : kTlsDir;
  char user[256];
  InvokingUser(user, sizeof user);
  std::string done;
  int status = Register(name, &done);
  // Each step runs only after the previous one returned 0, so a failed registration writes no
  // allow-list line.
  if (status == 0) status = Allow(name, addr, user, &done);
  if (status == 0 && settings.manager_key != nullptr)
    status = Pin(dir, name, settings.manager_key, &done);
  // The record is written even after a failure, naming the steps that were done before it.
  AdminRecord(settings.log_target, "--enroll %s: %s%s", name, done.c_str(),
              status == 0 ? "" : "; then a step failed");
  if (status != 0) return status;
  if (settings.manager_key == nullptr)
    printf(
        "manager %s: no key given (--manager-key): it is admitted by its address and "
        "registration, whatever key it shows\n",
        name);

  char fingerprint[kFingerprintSize], err[kTlsMessageSize];
  if (make_host_key(dir, kAgentKeyFiles, fingerprint, err) < 0) {
    fprintf(stderr, "agent: --enroll: the agent's key: %s\n", err);
    return 1;
  }
  char host[256] = "THIS-HOST";
  (void)gethostname(host, sizeof host);
  // gethostname need not end a truncated name with a zero byte, so the last byte is forced.
  host[sizeof host - 1] = '\0';
  printf("this agent's key: %s\n", fingerprint);
  printf("on the manager, run:  agentctl --trust-new %s update\n", host);
  printf("  (it records the key above; compare them)\n");
  // Sent only after every step succeeded, so the agent rereads complete files.
  int pid = SignalRunningAgent();
  if (pid > 0)
    printf("the running agent (pid %d) reads its files again now\n", pid);
  else
    printf("no agent runs: this takes effect when it starts\n");
  return 0;
}
