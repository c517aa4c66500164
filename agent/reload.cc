#include "agent/reload.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/access.h"
#include "agent/signals.h"
#include "agent/strict_modes.h"
#include "common/atomic_file.h"
#include "common/fd.h"
#include "common/globals.h"
#include "common/io.h"
#include "common/paths.h"
#include "log/log.h"
#include "transport/tls_server.h"

volatile sig_atomic_t reload_requested = 0;

namespace {

const StartupSettings* reload_settings = nullptr;
char** start_argv = nullptr;
// A digest of -T's files as the running agent read them.
uint64_t tls_digest = 0;

// FNV-1a over the four files' contents (a missing one counts as empty):
// enough to tell whether anything changed, nothing more is asked of it.
uint64_t TlsDigest(const char* dir) {
  uint64_t h = 0xcbf29ce484222325ull;
  const char* names[] = {kAgentCertFile, kAgentKeyFile, kManagersCaFile, kManagersPinsFile};
  for (const char* name : names) {
    char path[4200];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string text;
    // A file that cannot be read is told apart from an empty one.
    if (fd.get() >= 0 && read_whole(fd.get(), 8u << 20, &text) != 0) h ^= 0x5a5a;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    h = (h ^ 0xff) * 0x100000001b3ull;  // the end of a file
  }
  return h;
}

// Loads -T's files in a child, as a start would, and says why they cannot
// serve. Returns 0, or -1 with `why`.
int CheckTlsApart(const char* dir, std::span<char> why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    snprintf(why.data(), why.size(), "no pipe: %s", strerror(errno));
    return -1;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char message[kTlsMessageSize] = "";
    int ok = CheckTlsFolderModes(dir, geteuid(), message) == 0 &&
             tls_server_load(dir, message) == 0 && tls_key_load(message) == 0;
    if (!ok) (void)write_all(fds[1], message, strnlen(message, sizeof message));
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  ssize_t n = pid > 0 ? read_full(fds[0], why.data(), why.size() - 1) : -1;
  close(fds[0]);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (n <= 0)
    snprintf(why.data(), why.size(), "they could not be checked");
  else
    why[static_cast<size_t>(n)] = '\0';
  return -1;
}

bool SameList(const AllowList& a, const AllowList& b) {
  if (a.restricts != b.restricts || a.v4.size() != b.v4.size() || a.v6.size() != b.v6.size())
    return false;
  for (std::size_t i = 0; i < a.v4.size(); ++i)
    if (a.v4[i].first != b.v4[i].first || a.v4[i].last != b.v4[i].last) return false;
  for (std::size_t i = 0; i < a.v6.size(); ++i)
    if (a.v6[i].first != b.v6[i].first || a.v6[i].last != b.v6[i].last) return false;
  return true;
}

// Builds the allow-list from the command line's -a and the -A files as
// they are now. Returns 0, or -1 with `why`.
int ReadAllowLists(AllowList* list, std::span<char> why) {
  for (const char* text : reload_settings->allow_texts) {
    int bad = 0;
    if (AddAllowed(list, text, &bad) != 0) {
      snprintf(why.data(), why.size(), "-a item %d", bad);
      return -1;
    }
  }
  for (const char* path : reload_settings->allow_files)
    if (LoadAllowFile(list, path, geteuid(), why) != 0) return -1;
  return 0;
}

[[noreturn]] void StartAgain(const char* dir, const AllowList& list) {
  if (SameList(list, allowed_managers))
    LogPrint(log_file, LV_INFO, "reload: %s's files changed: the agent starts again in place\n",
             dir);
  else
    LogPrint(log_file, LV_INFO,
             "reload: %s's files changed, the allow-list has %d entries (had %d): the agent "
             "starts again in place\n",
             dir, list.count, allowed_managers.count);
  fflush(nullptr);
  // The new image starts as the first did: the signals open, the
  // descriptors closed on exec (the listening socket among them).
  sigprocmask(SIG_SETMASK, OpenMask(), nullptr);
  // New TLS files mean the twin that reads them, by its fixed path (as
  // -T starts it): /proc/self/exe would rename the process "exe", and
  // agent --enroll would no longer know it.
  execv(AGENT_TLS_PATH, start_argv);
  LogPrint(log_file, LV_ERROR, "reload: cannot start again: %s: the agent stops\n",
           strerror(errno));
  fflush(nullptr);
  _exit(kExitModes);
}

}  // namespace

void InitReload(const StartupSettings* settings, char** argv) {
  reload_settings = settings;
  start_argv = argv;
  if (settings->tls_dir != nullptr) tls_digest = TlsDigest(settings->tls_dir);
}

void Reload() {
  reload_requested = 0;
  if (reload_settings == nullptr) return;
  char why[4400] = "";
  AllowList list;
  if (ReadAllowLists(&list, why) != 0) {
    LogPrint(log_file, LV_ERROR, "reload: the allow-lists are kept as they were: %s\n", why);
    return;
  }
  const char* dir = reload_settings->tls_dir;
  bool tls_changed = dir != nullptr && TlsDigest(dir) != tls_digest;
  if (tls_changed && CheckTlsApart(dir, why) != 0) {
    LogPrint(log_file, LV_ERROR, "reload: %s's files are not taken, nothing changed: %s\n", dir,
             why);
    return;
  }
  if (tls_changed) StartAgain(dir, list);
  if (SameList(list, allowed_managers)) {
    LogPrint(log_file, LV_INFO, "reload: nothing changed\n");
    return;
  }
  LogPrint(log_file, LV_INFO, "reload: the allow-list now has %d entries (had %d)\n", list.count,
           allowed_managers.count);
  allowed_managers = std::move(list);
  WarnUnreachableEntries(false);
}

void WarnUnreachableEntries(bool foreground) {
  if (allowed_managers.v6.empty() || Soc <= 0) return;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(Soc, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  // An IPv6 socket takes both families (the agent never sets IPV6_V6ONLY).
  if (ss.ss_family != AF_INET) return;
  static constexpr char kWarning[] =
      "warning: the allow-list names IPv6 managers but the agent listens on IPv4 only: they "
      "cannot connect (-i :: listens on both)\n";
  LogPrint(log_file, LV_ERROR, kWarning);
  if (foreground) fputs(kWarning, stderr);
}

void WritePidFile() {
  char text[32];
  int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  char folder[sizeof kPidPath];
  snprintf(folder, sizeof folder, "%s", kPidPath);
  *strrchr(folder, '/') = '\0';
  if (make_folders(folder, 0755) != 0 ||
      write_file_atomic(kPidPath, std::string_view(text, static_cast<std::size_t>(n)), 0644,
                        AtomicMode::kReplace) != 0)
    LogPrint(log_file, LV_ERROR,
             "warning: cannot write %s: %s (agent --enroll cannot signal the agent)\n", kPidPath,
             strerror(errno));
}
