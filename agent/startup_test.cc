// The agent's start-up as its users see it: the texts and exit statuses of
// the command line, and the identity the listener ends up with.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/fd.h"
#include "common/version.h"
#include "testing/test_support.h"

using namespace testing_support;

namespace {

const std::string kVersion =
    std::string("QELV client agent Ver. 2.3 - build 241201.001\n") + kMakerNotice + "\n";

const std::string kUsage =
    "\nUsage: agent [-p manager][-t timeout][-l logfile][-F facility][-P Priority][-L "
    "level][-u user][]-n port][-d]|[-v|-h]\n"
    "\t-p manager  : get manager password\n"
    "\t-t timeout  : command timeout (second)\n"
    "\t-l logfile  : logging file name, set 'syslog' to Syslog\n"
    "\t-F Facility : set syslog facility\n"
    "\t-P Priority : set syslog priority\n"
    "\t-L level    : set logging level\n"
    "\t-u user     : set exec user(default: root)\n"
    "\t-n port     : listen port(default: 505)\n"
    "\t-d : not daemon mode\n"
    "\t-v : display version\n"
    "\t-h : display this messages\n"
    // Lines for the newer options come only after the twelve above.
    "\t-c max      : concurrent sessions(default: 256, at most 4096)\n"
    "\t-s max      : concurrent sessions of one manager address(default: 32)\n"
    "\t-a list     : allowed managers, IPv4 or IPv6 address[/len],... repeatable(default: any "
    "host)\n"
    "\t-i address  : listen on this IPv4 or IPv6 address only(default: every address)\n"
    "\t-r : closed registration, managers enrolled on the host with -e\n"
    "\t-m : list the registered managers\n"
    "\t-e manager  : enroll a manager, its password the first line of stdin\n"
    "\t-x manager  : remove every record of a manager\n"
    "\t-T dir      : speak TLS with dir/agent.crt and dir/agent.key; with\n"
    "\t              dir/managers.crt every manager needs a certificate it signed,\n"
    "\t              with dir/managers.pins a key it lists (either, with both)\n"
    "\t-U user     : user of the session processes when run as root(default: nobody)\n"
    "\t-K dir      : make dir/agent.key and a self-signed dir/agent.crt unless\n"
    "\t              there is a key; print the key's fingerprint\n"
    "\t-A file     : allowed managers, one address[/len] a line (read again on SIGHUP)\n"
    "\t--enroll manager [--manager-key SHA256:...] : put a manager in charge: enroll it,\n"
    "\t              allow it in /etc/agent/managers.allow, pin its key, and\n"
    "\t              tell the running agent\n";

const std::string kSwitchRefused =
    "agent: If you want to change the user, you should execute it as root. !\n";

// An id that no account of the machine carries.
constexpr uid_t kNoAccountId = 54321;

uid_t nobody_uid = 0;
gid_t nobody_gid = 0;

// Looks up "nobody" for the child setups below; false when there is none.
bool FindNobody() {
  passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return false;
  nobody_uid = pw->pw_uid;
  nobody_gid = pw->pw_gid;
  return true;
}

int BecomeId(uid_t uid, gid_t gid) {
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return -1;
  return 0;
}

// Child setups (run between fork and exec).
int BecomeNobody() { return BecomeId(nobody_uid, nobody_gid); }
int BecomeNoAccount() { return BecomeId(kNoAccountId, kNoAccountId); }
int AddSupplementaryGroups() {
  const gid_t groups[] = {0, 4, 27};
  return setgroups(3, groups);
}

std::string LogPath(const char* name) {
  return testing_support::Root() + "/var/opt/feltwig/log/" + name;
}

// A log file that an agent running as nobody can append to.
std::string NobodyLog(const char* name) {
  std::string path = LogPath(name);
  RemoveFile(path);
  if (WriteFile(path, "", 0644) != 0 || chown(path.c_str(), nobody_uid, nobody_gid) != 0) return "";
  return path;
}

// The "Uid:", "Gid:" or "Groups:" line of /proc/<pid>/status, without its
// label, blanks normalised to single spaces.
std::vector<long> StatusIds(pid_t pid, const char* label) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::vector<long> ids;
  size_t at = status.find(std::string("\n") + label);
  if (at == std::string::npos) return ids;
  size_t end = status.find('\n', at + 1);
  std::string line = status.substr(at + 1 + strlen(label), end - at - 1 - strlen(label));
  const char* p = line.c_str();
  char* next = nullptr;
  for (long v = strtol(p, &next, 10); next != p; v = strtol(p, &next, 10)) {
    ids.push_back(v);
    p = next;
  }
  return ids;
}

// Binds and listens on every local address at `port`, as another program
// holding the agent's port would.
UniqueFd HoldPort(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!fd.ok() || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd.get(), 1) != 0) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace

TEST(StartupInformational, TextsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {{"-v"}, kVersion, ""},
      {{"-b"}, "241201.001", ""},
      {{"-h"}, kVersion + kUsage, ""},
      {{"-z"}, kUsage, "agent: Invalid option -z\n", 64},
      {{"--zap"}, kUsage, "agent: Invalid option --zap\n", 64},
      {{"-x"}, kUsage, "agent: Invalid option -x: its value is missing\n", 64},
      {{"-d", "-t"}, kUsage, "agent: Invalid option -t: its value is missing\n", 64},
      {{"-d", "--manager-key", "SHA256:x"}, "", "agent: --manager-key goes with --enroll\n", 64},
      {{"-d", "-n", "70000"}, "", "agent: invalid value '70000' for -n\n", 64},
      {{"-d", "-L", "0x1FFF", "-t", "abc"}, "", "agent: invalid value 'abc' for -t\n", 64},
      // Options are handled in order: the first that prints ends the run.
      {{"-v", "-z"}, kVersion, ""},
      {{"-b", "-v"}, "241201.001", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BinPath("agent")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, "", 10);
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(c.status, r.status) << label;
    EXPECT_EQ(c.out, r.out) << label;
    EXPECT_EQ(c.err, r.err) << label;
  }
}

TEST(StartupFailure, ExitStatusesAndMessages) {
  ResetRoot();
  bool root = getuid() == 0;
  if (root) {
    ASSERT_TRUE(FindNobody());
  }
  enum Identity { kSelf, kNobody, kNoAccount };
  struct Case {
    const char* name;
    Identity who;
    std::vector<std::string> args;
    bool port_taken;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"unknown user", kSelf, {"-u", "nosuchuser"}, false, 6, "", "User nosuchuser not found\n"},
      // Names are matched with case: "ROOT" is not root.
      {"user name in other case", kSelf, {"-u", "ROOT"}, false, 6, "", "User ROOT not found\n"},
      {"port taken",
       kSelf,
       {},
       true,
       5,
       "",
       std::string("bind error: ") + strerror(EADDRINUSE) + "\n"},
      // The socket is bound first, then the user is checked.
      {"non-root default user", kNobody, {}, false, 11, kSwitchRefused, ""},
      {"non-root asks for root", kNobody, {"-u", "root"}, false, 11, kSwitchRefused, ""},
      {"own id without account",
       kNoAccount,
       {"-u", ""},
       false,
       6,
       "",
       "User (uid " + std::to_string(kNoAccountId) + ") not found\n"},
  };
  for (const auto& c : cases) {
    if (c.who != kSelf && !root) continue;  // changing identity needs root
    int port = FreePort();
    UniqueFd holder;
    if (c.port_taken) {
      holder = HoldPort(port);
      ASSERT_TRUE(holder.ok()) << c.name;
    }
    // -L 0: these runs end before the log is open, and records before that
    // point would go to the system log.
    std::vector<std::string> argv = {BinPath("agent"),
                                     "-d",
                                     "-n",
                                     std::to_string(port),
                                     "-L",
                                     "0",
                                     "-l",
                                     LogPath("startup-failure.log")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildSetup setup = c.who == kNobody      ? BecomeNobody
                       : c.who == kNoAccount ? BecomeNoAccount
                                             : nullptr;
    RunResult r = RunProgram(argv, "", 10, setup);
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(c.out, r.out) << c.name;
    EXPECT_EQ(c.err, r.err) << c.name;

    // In daemon mode the caller waits for the daemon: the same status, and
    // both of its texts on the caller's standard error.
    argv.erase(argv.begin() + 1);  // "-d"
    r = RunProgram(argv, "", 10, setup);
    EXPECT_EQ(c.status, r.status) << c.name << " (daemon)";
    EXPECT_EQ("", r.out) << c.name << " (daemon)";
    EXPECT_EQ("agent: start daemon mode\n" + c.out + c.err, r.err) << c.name << " (daemon)";
  }
}

TEST(StartupUser, NonRootRunsUnderItsOwnAccount) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  ASSERT_TRUE(FindNobody());
  ResetRoot();
  const char* names[] = {"", "nobody"};
  for (const char* name : names) {
    std::string log = NobodyLog("startup-nobody.log");
    ASSERT_FALSE(log.empty());
    int port = FreePort();
    Process p = StartAgent(port, {"-u", name, "-l", log}, BecomeNobody);
    StopOnExit stop(p);
    ASSERT_GT(p.pid, 0) << "-u '" << name << "': " << ReadFile(p.err_path) << ReadFile(p.out_path);
    EXPECT_EQ(std::vector<long>(4, nobody_uid), StatusIds(p.pid, "Uid:")) << name;
    EXPECT_TRUE(EmptySession(port)) << name;
    EXPECT_EQ(0, StopProcess(p)) << name;
  }
}

TEST(StartupUser, RootTakesOnNamedAccountAndDropsItsGroups) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(FindNobody());
  ResetRoot();
  std::string log = NobodyLog("startup-switch.log");
  ASSERT_FALSE(log.empty());
  int port = FreePort();
  // Started with root's supplementary groups, which must not survive.
  Process p = StartAgent(port, {"-u", "nobody", "-l", log}, AddSupplementaryGroups);
  StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ReadFile(p.err_path);
  // Real, effective, saved and file-system ids alike: no way back to root.
  EXPECT_EQ(std::vector<long>(4, nobody_uid), StatusIds(p.pid, "Uid:"));
  EXPECT_EQ(std::vector<long>(4, nobody_gid), StatusIds(p.pid, "Gid:"));
  for (long g : StatusIds(p.pid, "Groups:")) EXPECT_EQ(static_cast<long>(nobody_gid), g);
  // The log was opened with the new identity.
  EXPECT_NE(std::string::npos, ReadFile(log).find("QELV client agent Ver. 2.3"));
  EXPECT_EQ(0, StopProcess(p));
}

namespace {

constexpr char kUnresolvableHost[] = "agent-test-no-such-host.invalid";

// The name service files the agent sees: a hosts file without the host's
// name, and hosts looked up in files only, so that no name server is
// asked. Written by the test before the agent starts.
std::string NameFiles() { return Root() + "/tmp/names"; }

// A host name of its own for the agent, and name service files of its own
// in a mount namespace: the machine's are untouched.
int IsolateNameFiles() {
  if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return -1;
  for (const char* name : {"hosts", "nsswitch.conf"}) {
    std::string from = NameFiles() + "/" + name, to = std::string("/etc/") + name;
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return -1;
  }
  return sethostname(kUnresolvableHost, strlen(kUnresolvableHost));
}

}  // namespace

// A host whose own name does not resolve (a container without it in its
// hosts file) is said on standard error and in a warning record; the
// agent serves all the same.
TEST(StartupFailure, UnresolvableHostNameIsAWarningAndTheAgentServes) {
  if (getuid() != 0) GTEST_SKIP() << "needs root for a private host name";
  if (!FileExists("/etc/nsswitch.conf") || !FileExists("/etc/hosts"))
    GTEST_SKIP() << "no name service files to stand in for";
  ResetRoot();
  ASSERT_EQ(0, MakeDirs(NameFiles()));
  ASSERT_EQ(0, WriteFile(NameFiles() + "/hosts", "127.0.0.1 localhost\n"));
  ASSERT_EQ(0, WriteFile(NameFiles() + "/nsswitch.conf", "hosts: files\n"));
  std::string log = Root() + "/var/opt/feltwig/log/unresolved.log";
  RemoveFile(log);
  int port = FreePort();
  Process p = StartAgent(port, {"-l", log}, IsolateNameFiles);
  StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ReadFile(p.err_path);
  EXPECT_TRUE(EmptySession(port));
  EXPECT_EQ(0u, ReadFile(p.err_path)
                    .find(std::string("[DEBUG] gethostbyname error: hostname=") +
                          kUnresolvableHost + ",error="))
      << ReadFile(p.err_path);
  auto warned =
      LinesWith(ReadFile(log), "warning: the host's own name does not resolve: hostname=" +
                                   std::string(kUnresolvableHost));
  EXPECT_EQ(1u, warned.size()) << ReadFile(log);
  EXPECT_EQ(0, StopProcess(p));
}

namespace {

// The write end of a pipe that the started agent inherits as descriptor 70.
int inherited_pipe = -1;
constexpr int kInheritedFd = 70;
int InheritPipeAt70() { return dup2(inherited_pipe, kInheritedFd) == kInheritedFd ? 0 : -1; }

}  // namespace

TEST(StartupDaemon, DetachesServesAndLeavesTheShellAtOnce) {
  ResetRoot();
  std::string log = LogPath("startup-daemon.log");
  RemoveFile(log);
  int port = FreePort();
  std::vector<std::string> argv = {BinPath("agent"), "-n", std::to_string(port), "-l", log};
  if (getuid() != 0) argv.insert(argv.end(), {"-u", ""});
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  UniqueFd pipe_read(fds[0]), pipe_write(fds[1]);
  inherited_pipe = pipe_write.get();
  RunResult r = RunProgram(argv, "", 30, InheritPipeAt70);
  pipe_write.reset();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("agent: start daemon mode\n", r.err);
  EXPECT_EQ("", r.out);
  // The caller returns once the daemon serves: a session works at once.
  EXPECT_TRUE(EmptySession(port));
  // The daemon keeps none of the caller's descriptors above 2: the pipe's
  // reader sees its end.
  pollfd p = {pipe_read.get(), POLLIN, 0};
  char c;
  EXPECT_TRUE(poll(&p, 1, 2000) == 1 && read(pipe_read.get(), &c, 1) == 0)
      << "the daemon holds an inherited descriptor";

  // The daemon logs its banner with its own pid: the one to stop.
  pid_t daemon_pid = -1;
  for (int i = 0; i < 200 && daemon_pid < 0; ++i) {
    std::string text = ReadFile(log);
    size_t at = text.find("]-[");
    if (at != std::string::npos && text.find("MainLoop start") != std::string::npos) {
      daemon_pid = static_cast<pid_t>(atoi(text.c_str() + at + 3));
    } else {
      usleep(20000);
    }
  }
  ASSERT_GT(daemon_pid, 0) << ReadFile(log);
  EXPECT_TRUE(EmptySession(port));
  // Detached: a session of its own that it does not lead (so it can never
  // take a terminal again), working directory "/".
  EXPECT_NE(getsid(0), getsid(daemon_pid));
  EXPECT_NE(daemon_pid, getsid(daemon_pid));
  char cwd[256] = {};
  std::string link = "/proc/" + std::to_string(daemon_pid) + "/cwd";
  ASSERT_GT(readlink(link.c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_STREQ("/", cwd);
  ASSERT_EQ(0, kill(daemon_pid, SIGTERM));
  for (int i = 0; i < 250 && kill(daemon_pid, 0) == 0; ++i) usleep(20000);
  EXPECT_NE(0, kill(daemon_pid, 0)) << "daemon still running";
}

namespace {

std::string secret_path;

// Gives the agent a descriptor 7 that is not close-on-exec, as a careless
// starter's shell would ("exec 7</secret").
int InheritSeven() {
  int fd = open(secret_path.c_str(), O_RDONLY);
  return fd >= 0 && dup2(fd, 7) == 7 ? 0 : -1;
}

}  // namespace

// In the foreground as in daemon mode (StartupDaemon), nothing the starter
// left open lives on in the listener, its forker or a session.
TEST(StartupDescriptors, AnInheritedDescriptorReachesNeitherListenerNorSession) {
  ResetRoot();
  secret_path = Root() + "/secret";
  ASSERT_EQ(0, WriteFile(secret_path, "s3cret\n", 0600));
  int port = FreePort();
  Process p =
      StartProcess({BinPath("agent"), "-d", "-n", std::to_string(port), "-L", "0"}, InheritSeven);
  StopOnExit stop(p);
  ASSERT_EQ(0, WaitForPort(port, p.pid, 10000)) << ReadFile(p.err_path);
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(15u, ReadN(fd, 15).size());
  std::vector<pid_t> processes = SessionProcesses(p.pid);
  EXPECT_FALSE(processes.empty());
  processes.push_back(p.pid);
  for (pid_t child : LiveChildren(p.pid)) processes.push_back(child);
  for (pid_t pid : processes) {
    std::string seven = "/proc/" + std::to_string(pid) + "/fd/7";
    char target[4096] = {};
    ssize_t n = readlink(seven.c_str(), target, sizeof target - 1);
    EXPECT_TRUE(n < 0 || std::string(target, static_cast<size_t>(n)) != secret_path)
        << "process " << pid << " holds " << target;
  }
  close(fd);
  EXPECT_EQ(0, StopProcess(p));
}

// The soft limit of open files is raised to the hard one; a -c that the
// hard limit cannot hold (two a session, 64 of the listener's own) is
// refused before anything starts, with the numbers.
TEST(StartupFailure, SessionsThatCannotHaveTheirDescriptorsAreRefused) {
  ResetRoot();
  struct Case {
    const char* limits;  // ulimit options for the shell that starts the agent
    const char* max;     // -c
    int status;
    std::string err;
  } cases[] = {
      {"-n 300", "200", 64, "agent: -c 200 needs 464 descriptors, the limit is 300"},
      {"-n 500", "219", 64, "agent: -c 219 needs 502 descriptors, the limit is 500"},
      // Soft 100 raised to hard 600: 268 fit; the run then ends at the taken port.
      {"-S -n 100 && ulimit -H -n 600", "102", 5, "bind error"},
  };
  for (const auto& c : cases) {
    int port = FreePort();
    UniqueFd holder = HoldPort(port);
    ASSERT_TRUE(holder.ok());
    std::string script = std::string("ulimit ") + c.limits + " && exec \"$0\" -d -L 0 -n " +
                         std::to_string(port) + " -c " + c.max;
    RunResult r = RunProgram({"/bin/sh", "-c", script, BinPath("agent")}, "", 10);
    EXPECT_EQ(c.status, r.status) << c.limits << ": " << r.err;
    EXPECT_NE(std::string::npos, (r.err + r.out).find(c.err)) << c.limits << ": " << r.err << r.out;
  }
}
