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
int RunTlsTwin(char** argv) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    fprintf(stderr, "agent: -T: cannot find this program's folder: %s\n", strerror(errno));
    return kExitTls;
  }
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  size_t folder = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
  char twin[PATH_MAX];
  if (snprintf(twin, sizeof twin, "%.*s/%s", static_cast<int>(folder), path, AGENT_TLS_PROGRAM) >=
      static_cast<int>(sizeof twin)) {
    fprintf(stderr, "agent: -T: the path of %s is too long\n", AGENT_TLS_PROGRAM);
    return kExitTls;
  }
  execv(twin, argv);
  fprintf(stderr, "agent: -T: cannot run %s: %s\n", twin, strerror(errno));
  return kExitTls;
}

}  // namespace

int AgentMain(int argc, char** argv) {
  uid_t current_uid = getuid();
  StartupSettings settings;
  int status = ParseOptions(argc, argv, &settings);
  if (status >= 0) return status;
  if (settings.tls_dir != nullptr && !tls_built_in()) return RunTlsTwin(argv);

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
    LogPrint(log_file, LV_INFO, "TLS with the certificate of %s%s\n", settings.tls_dir,
             tls_server_mutual() ? "; managers need a certificate" : "");
  }
  if (tls_warning[0] != '\0') LogPrint(log_file, LV_ERROR, "warning: %s\n", tls_warning);

  InitRateLimit();  // shared with every session process forked from here
  SetSessionLimits(settings.max_sessions, settings.max_per_peer);
  InitSignal();
  MainLoop();
  CloseLog(log_file);
  return 0;
}
