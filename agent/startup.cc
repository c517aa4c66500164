#include "agent/startup.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "agent/access.h"
#include "agent/daemon.h"
#include "agent/listener.h"
#include "agent/options.h"
#include "agent/user.h"
#include "common/globals.h"
#include "common/paths.h"
#include "common/version.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "transport/tls.h"

namespace {

// The plain agent is built without OpenSSL (see agent/CMakeLists.txt): for
// -T it becomes its twin, installed beside it, with the same arguments.
// Nothing has happened yet that the twin would do twice.
int RunTlsTwin(char** argv, char option) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    fprintf(stderr, "agent: -%c: cannot find this program's folder: %s\n", option, strerror(errno));
    return kExitTls;
  }
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  size_t folder = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
  char twin[PATH_MAX];
  if (snprintf(twin, sizeof twin, "%.*s/%s", static_cast<int>(folder), path, AGENT_TLS_PROGRAM) >=
      static_cast<int>(sizeof twin)) {
    fprintf(stderr, "agent: -%c: the path of %s is too long\n", option, AGENT_TLS_PROGRAM);
    return kExitTls;
  }
  execv(twin, argv);
  fprintf(stderr, "agent: -%c: cannot run %s: %s\n", option, twin, strerror(errno));
  return kExitTls;
}

// -K: the agent's key made, or kept, and its fingerprint printed for the
// administrator to pin on the managers.
int MakeAgentKey(const char* dir) {
  char fingerprint[kFingerprintSize], err[kTlsMessageSize];
  int rc = make_host_key(dir, kAgentKeyFiles, fingerprint, err);
  if (rc < 0) {
    fprintf(stderr, "agent: -K: %s\n", err);
    return 1;
  }
  if (rc == 1) fprintf(stderr, "agent: made a new key, %s/%s\n", dir, kAgentKeyFile);
  printf("%s\n", fingerprint);
  return 0;
}

}  // namespace

int AgentMain(int argc, char** argv) {
  uid_t current_uid = getuid();
  StartupSettings settings;
  int status = ParseOptions(argc, argv, &settings);
  if (status >= 0) return status;
  if (settings.key_dir != nullptr)
    return tls_built_in() ? MakeAgentKey(settings.key_dir) : RunTlsTwin(argv, 'K');
  if (settings.tls_dir != nullptr && !tls_built_in()) return RunTlsTwin(argv, 'T');

  // InitSocket binds IPv4 only until the listener takes both families.
  if (settings.listen_address.family == AF_INET6) {
    fprintf(stderr, "agent: -i: this listener binds IPv4 addresses only\n");
    return kUsageStatus;
  }
  if (settings.daemon) DaemonMode();
  if (settings.port == 0) settings.port = 505;
  // No -i leaves the bytes zero: every local address.
  uint32_t listen4;
  std::memcpy(&listen4, settings.listen_address.bytes, sizeof listen4);
  InitSocket(settings.port, ntohl(listen4));  // bound while we may still own a low port

  // Read before the switch of user, so the key may be readable by root only.
  char tls_warning[kTlsMessageSize] = "";
  if (settings.tls_dir != nullptr) {
    int rc = tls_server_load(settings.tls_dir, tls_warning);
    if (rc < 0) {
      fprintf(stderr, "agent: %s\n", tls_warning);
      return kExitTls;
    }
  }

  status = SwitchUser(settings.user, current_uid);
  if (status != 0) return status;

  const char* target = settings.log_target ? settings.log_target : kDefaultLogPath;
  if (InitLog(target) != 0) {
    fprintf(stderr, "agent: log file open error(%s)\n", strerror(errno));
  }
  LogPrint(log_file, LV_INFO, "QELV client agent Ver. %s - build %s\n", kAgentVersion, kAgentBuild);
  LogPrint(log_file, LV_INFO, "%s\n", kMakerNotice);
  if (allowed_managers.count == 0 && registration_closed == 0) {
    static constexpr char kOpenWarning[] =
        "warning: any host that reaches port %d can register as a manager (see -a and -r)\n";
    LogPrint(log_file, LV_ERROR, kOpenWarning, settings.port & 0xFFFF);
    if (!settings.daemon) fprintf(stderr, kOpenWarning, settings.port & 0xFFFF);
  }
  if (tls_server_enabled()) {
    char fingerprint[kFingerprintSize];
    tls_server_fingerprint(fingerprint);
    LogPrint(log_file, LV_INFO, "TLS with the certificate of %s, key %s%s%s\n", settings.tls_dir,
             fingerprint, tls_server_mutual() ? "; managers need " : "", tls_server_admission());
    if (!tls_server_warmed())
      LogPrint(log_file, LV_DEBUG, "[DEBUG] TLS warm-up handshake failed: sessions start cold\n");
  }
  if (tls_warning[0] != '\0') LogPrint(log_file, LV_ERROR, "warning: %s\n", tls_warning);

  InitRateLimit();  // shared with every session process forked from here
  SetSessionLimits(settings.max_sessions, settings.max_per_peer);
  InitSignal();
  MainLoop();
  CloseLog(log_file);
  return 0;
}
