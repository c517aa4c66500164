#include "agent/startup.h"

#include <unistd.h>

#include <cerrno>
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

int AgentMain(int argc, char** argv) {
  uid_t current_uid = getuid();
  StartupSettings settings;
  int status = ParseOptions(argc, argv, &settings);
  if (status >= 0) return status;

  if (settings.daemon) DaemonMode();
  if (settings.port == 0) settings.port = 505;
  InitSocket(settings.port, settings.listen_address);  // bound while we may still own a low port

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

  InitRateLimit();  // shared with every session process forked from here
  SetSessionLimits(settings.max_sessions, settings.max_per_peer);
  InitSignal();
  MainLoop();
  CloseLog(log_file);
  return 0;
}
