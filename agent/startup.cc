#include "agent/startup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/access.h"
#include "agent/admin_record.h"
#include "agent/daemon.h"
#include "agent/forker.h"
#include "agent/listener.h"
#include "agent/reload.h"
#include "agent/session_table.h"
#include "agent/signals.h"
#include "agent/socket.h"
#include "agent/strict_modes.h"
#include "agent/user.h"
#include "common/config.h"
#include "common/globals.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/process_title.h"
#include "common/version.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "monitor/worker.h"
#include "sandbox/drop.h"
#include "transport/tls_server.h"

namespace {

// Checks that the key matches the certificate in a process of its own, so
// that a key that cannot serve ends the start as early as the other files'
// failures do, while the listener itself reads the key only once the
// session forker exists. Returns 0, or -1 with the reason in `message`.
int CheckKeyApart(std::span<char> message) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return tls_key_load(message) == 0 ? 0 : -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char why[kTlsMessageSize];
    if (tls_key_load(why) == 0) _exit(0);
    (void)write_all(fds[1], why, strnlen(why, sizeof why));
    _exit(1);
  }
  close(fds[1]);
  ssize_t n = pid > 0 ? read_full(fds[0], message.data(), message.size() - 1) : -1;
  close(fds[0]);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (n <= 0)
    snprintf(message.data(), message.size(), "the key could not be checked");
  else
    message[static_cast<size_t>(n)] = '\0';
  return -1;
}

}  // namespace

// The plain agent is built without OpenSSL (see agent/CMakeLists.txt): for
// -T and -K it becomes its twin with the same arguments. The twin's path is fixed
// when the agent is configured, never taken from where this program was
// started (a link to it in a folder of someone else's would run their
// twin), and it starts with an empty environment: nothing of the caller's
// (LD_PRELOAD, say) reaches a program that runs as root.
int RunTlsTwin(char** argv, const char* option) {
#if AGENT_TEST_ROOTS
  // A test build's twin must find the same sandbox root.
  char root[4200];
  const char* test_root = getenv("AGENT_TEST_ROOT");
  snprintf(root, sizeof root, "AGENT_TEST_ROOT=%s", test_root != nullptr ? test_root : "");
  char* env[] = {root, nullptr};
  if (test_root == nullptr) env[0] = nullptr;
#else
  char* env[] = {nullptr};
#endif
  execve(AGENT_TLS_PATH, argv, env);
  fprintf(stderr, "agent: %s: cannot run %s: %s\n", option, AGENT_TLS_PATH, strerror(errno));
  return kExitTls;
}

// -K: the agent's key made, or kept, and its fingerprint printed for the
// administrator to pin on the managers.
int MakeAgentKey(const char* dir, const char* log_target) {
  char fingerprint[kFingerprintSize], err[kTlsMessageSize];
  int rc = make_host_key(dir, kAgentKeyFiles, fingerprint, err);
  if (rc < 0) {
    fprintf(stderr, "agent: -K: %s\n", err);
    return 1;
  }
  if (rc == 1) {
    fprintf(stderr, "agent: made a new key, %s/%s\n", dir, kAgentKeyFile);
    AdminRecord(log_target, "-K %s: made a new key %s", dir, fingerprint);
  }
  printf("%s\n", fingerprint);
  return 0;
}

int DescriptorsNeeded(int max_sessions) { return 2 * max_sessions + 64; }

int RaiseDescriptorLimit(int max_sessions) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = {lim.rlim_max, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  auto needed = static_cast<rlim_t>(DescriptorsNeeded(max_sessions));
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < needed) {
    fprintf(stderr,
            "agent: -c %d needs %llu descriptors, the limit is %llu (ulimit -n, or LimitNOFILE "
            "in the unit)\n",
            max_sessions, static_cast<unsigned long long>(needed),
            static_cast<unsigned long long>(lim.rlim_cur));
    return kUsageStatus;
  }
  return 0;
}

int AgentMain(char** argv, StartupSettings& settings, uid_t current_uid) {
  if (settings.tls_dir != nullptr && !tls_built_in()) return RunTlsTwin(argv, "-T");
  int limit_status = RaiseDescriptorLimit(settings.max_sessions);
  if (limit_status != 0) return limit_status;

  if (settings.daemon) DaemonMode();
  if (settings.port == 0) settings.port = 505;
  InitSocket(settings.port, settings.listen_address);  // bound while we may still own a low port

  // Read before the switch of user, so the files may be readable by root
  // only.
  char tls_warning[kTlsMessageSize] = "";
  char message[kTlsMessageSize];
  if (settings.tls_dir != nullptr) {
    // Whoever may write these files decides who manages the host.
    if (CheckTlsFolderModes(settings.tls_dir, geteuid(), tls_warning) != 0) {
      fprintf(stderr, "agent: -T: %s\n", tls_warning);
      return kExitTls;
    }
    if (tls_server_load(settings.tls_dir, tls_warning) < 0) {
      fprintf(stderr, "agent: %s\n", tls_warning);
      return kExitTls;
    }
    if (CheckKeyApart(message) != 0) {
      fprintf(stderr, "agent: %s\n", message);
      return kExitTls;
    }
  }
  Account run, sessions;
  int status = LookUpUsers(settings.user, settings.session_user, current_uid, &run, &sessions);
  if (status != 0) return status;
  // An agent that runs as root keeps root out of every process that reads
  // from the network. One that runs as another user has no privilege to
  // keep apart.
  bool separate = run.uid == 0;
  if (!separate && tls_server_enabled() && tls_key_load(message) != 0) {
    fprintf(stderr, "agent: %s\n", message);
    return kExitTls;
  }
  status = SwitchUser(settings.user, run, current_uid);
  if (status != 0) return status;

  const char* target = settings.log_target ? settings.log_target : kDefaultLogPath;
  if (InitLog(target) != 0) {
    fprintf(stderr, "agent: log file open error(%s)\n", strerror(errno));
  }
  LogPrint(log_file, LV_INFO, "QELV client agent Ver. %s - build %s\n", kAgentVersion, kAgentBuild);
  LogPrint(log_file, LV_INFO, "%s\n", kMakerNotice);
  if (HostNameProblem() != nullptr)
    LogPrint(log_file, LV_ERROR, "warning: the host's own name does not resolve: %s\n",
             HostNameProblem());
  if (!allowed_managers.restricts && registration_closed == 0) {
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
    // Whether the warm-up worked is the forker's to say: it makes it.
  }
  if (tls_warning[0] != '\0') LogPrint(log_file, LV_ERROR, "warning: %s\n", tls_warning);

  SandboxIdentity id;
  if (separate) {
    if (sessions.uid == 0) {
      fprintf(stderr, "agent: -U %s: the sessions' user must not be root\n", settings.session_user);
      return kExitSeparation;
    }
    if (PrepareEmptyDir(kEmptyDir, message) != 0) {
      fprintf(stderr, "agent: sessions: %s\n", message);
      return kExitSeparation;
    }
    id = {true, sessions.uid, sessions.gid, kEmptyDir};
    LogPrint(log_file, LV_INFO, "sessions run as %s (uid %u) in %s\n", settings.session_user,
             static_cast<unsigned>(sessions.uid), kEmptyDir);
    // Warned, not refused: the default user is shared on most hosts, and
    // such a process can no longer stall the agent (a stopped forker is
    // replaced, every limit is held by root); it can still stop or kill
    // sessions, and read their memory where the kernel allows.
    int others = CountProcessesOf(sessions.uid);
    if (others > 0) {
      static constexpr char kSharedWarning[] =
          "warning: -U %s: %d processes of this user run already; they can stop or kill the "
          "sessions: a user of their own for the sessions is safer\n";
      // To the log only: what else runs on the host is no start-up error.
      LogPrint(log_file, LV_ERROR, kSharedWarning, settings.session_user, others);
    }
  } else {
    LogPrint(log_file, LV_INFO,
             "the agent runs as uid %u, not root: sessions keep its user, no privilege to keep "
             "apart\n",
             static_cast<unsigned>(run.uid));
  }

  if (log_file != nullptr) monitor_keep_descriptor(fileno(log_file));
  // Scripts, and every process started from here, never run in the folder
  // of whoever started the agent (a mount to be unmounted, a user's home);
  // the paths of the options are open by now.
  if (chdir("/") != 0) {
    fprintf(stderr, "agent: chdir /: %s\n", strerror(errno));
    return 1;
  }
  // The forker is made before the key is read: the sessions, its children,
  // never have it in their memory.
  pid_t forker_pid = 0, source_pid = 0;
  int source = StartForkerSource(id, settings.daemon, &source_pid);
  if (source < 0) {
    fprintf(stderr, "agent: cannot start the forker source: %s\n", strerror(errno));
    return kExitSeparation;
  }
  int forker = StartForker(id, settings.daemon, &forker_pid);
  if (forker < 0) return kExitSeparation;
  if (separate && tls_server_enabled() && tls_key_load(message) != 0) {
    fprintf(stderr, "agent: %s\n", message);
    return kExitTls;  // the forker ends as its channel closes
  }
  status = AwaitForker(forker, forker_pid);
  if (status != 0) return status;
  SetSessionLimits(settings.max_sessions, settings.max_per_peer);
  InitSignal();
  // A start in place (SIGHUP) may inherit children of the image before it.
  child_exited = 1;
  InitReload(&settings, argv);
  WritePidFile();
  WarnUnreachableEntries(!settings.daemon);
  ListenSocket();
  set_process_title("listener");
  ReportReady();
  MainLoop(forker, forker_pid, source);
}
