#include <unistd.h>

#include "agent/admin_record.h"
#include "agent/enroll.h"
#include "agent/local_admin.h"
#include "agent/options.h"
#include "agent/startup.h"
#include "common/process_title.h"
#include "transport/tls_server.h"

int main(int argc, char** argv) {
  // From here on argv is a copy: the original's room shows each process's
  // role in ps.
  argv = init_process_title(argc, argv);
  // Whatever the starter left open (a secret on descriptor 7, say) must not
  // live on in the listener and every session, nor be counted on by
  // anything opened below.
  close_range(STDERR_FILENO + 1, ~0U, 0);
  uid_t current_uid = getuid();
  StartupSettings settings;
  int status = ParseOptions(argc, argv, &settings);
  if (status >= 0) return status;
  switch (settings.action) {
    case StartAction::kPrintPassword:
      PrintManagerPassword(settings.manager);
      return 0;
    case StartAction::kListManagers:
      return ListManagers();
    case StartAction::kEnroll:
      status = EnrollManager(settings.manager);
      if (status == 0) AdminRecord(settings.log_target, "-e %s: enrolled", settings.manager);
      return status;
    case StartAction::kRemove:
      status = RemoveManager(settings.manager);
      if (status == 0) AdminRecord(settings.log_target, "-x %s: removed", settings.manager);
      return status;
    case StartAction::kMakeKey:
      return tls_built_in() ? MakeAgentKey(settings.key_dir, settings.log_target)
                            : RunTlsTwin(argv, "-K");
    case StartAction::kEnrollManager:
      // The agent's fingerprint needs OpenSSL, which the plain agent runs in its twin.
      return tls_built_in() ? EnrollNewManager(settings) : RunTlsTwin(argv, "--enroll");
    case StartAction::kServe:
      break;
  }
  return AgentMain(argv, settings, current_uid);
}
