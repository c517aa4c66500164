/*
 * Runs the built programs under the sandbox root and talks to a running agent over loopback. Spawn
 * forks, points standard input, output and error at files, runs the optional ChildSetup and execs.
 * WaitProcess polls, reaps and records peak memory, and StopProcess escalates from SIGTERM to
 * SIGKILL. Agent tests take a port from FreePort, start the agent with StartAgent (which waits
 * through WaitForPort), then use Connect and the read helpers, while the /proc scanners find the
 * agent's children and grandchildren.
 */
#include "testing/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/config.h"
#include "common/paths.h"
#include "protocol/frame.h"
#include "protocol/limits.h"

namespace testing_support {

namespace {

// Maps a wait status to one number: the exit code, or 128 plus the signal, so a SIGKILL gives 137;
// any other status gives -1.
int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

std::string TempPath(const char* tag) {
  // The counter keeps names unique within this process and the pid keeps them apart across
  // processes, e.g. <root>/tmp/out.4242.3.
  static int counter = 0;
  char buf[256];
  snprintf(buf, sizeof buf, "%s/tmp/%s.%d.%d", Root().c_str(), tag, getpid(), ++counter);
  return buf;
}

// Starts `argv` with standard input from `in_path` and standard output and
// error into fresh files; `setup` runs in the child just before exec.
Process Spawn(const std::vector<std::string>& argv, const std::string& in_path,
              const std::string& out_path, const std::string& err_path, ChildSetup setup) {
  Process p{-1, out_path, err_path};
  p.pid = fork();
  if (p.pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Status 126 means the setup failed and 127 that execv returned; execv does no PATH search, so
    // argv[0] must be a path.
    if (setup != nullptr && setup() != 0) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return p;
}

}  // namespace

std::string Root() {
#if AGENT_TEST_ROOTS
  return TestRoot();
#else
  return AGENT_ROOT;
#endif
}

std::string BinPath(const std::string& name) { return std::string(AGENT_BIN_DIR) + "/" + name; }

int MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    // Each prefix ending before a '/' is made in turn; i > 0 skips the empty prefix of an absolute
    // path, so "/a/b" makes "/a", then "/a/b".
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

int WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // Unlinking first makes a new file, so an existing file's mode, owner or other hard links do not
  // carry over.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // fchmod sets the exact mode, which the umask may have narrowed at open.
  ok = fchmod(fd, mode) == 0 && ok;
  close(fd);
  return ok ? 0 : -1;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    // Stepping past the newline means "a\n" gives one line and "a\n\nb" gives "a", "", "b".
    start = end + 1;
  }
  return out;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  for (std::string& line : Lines(text))
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  return out;
}

void ResetRoot() {
  MakeDirs(kDataDir);
  MakeDirs(kScriptDir);
  MakeDirs(Root() + "/var/opt/feltwig/log");
  MakeDirs(Root() + "/tmp");
  RemoveFile(kRegistryPath);
  RemoveFile(kRegistryNewPath);
  RemoveFile(kRegistryBackupPath);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                     int timeout_sec, ChildSetup setup) {
  MakeDirs(Root() + "/tmp");
  RunResult r;
  std::string in_path = TempPath("in");
  // Input goes through a file, so the child reaches end of file right after it.
  WriteFile(in_path, input);
  Process p = Spawn(argv, in_path, TempPath("out"), TempPath("err"), setup);
  r.status = WaitProcess(p, timeout_sec * 1000);
  // A program that outlives the time-out is stopped, and its status is whatever StopProcess
  // reaped.
  if (r.status == -1) r.status = StopProcess(p);
  r.max_rss_kb = p.max_rss_kb;
  r.out = ReadFile(p.out_path);
  r.err = ReadFile(p.err_path);
  RemoveFile(in_path);
  RemoveFile(p.out_path);
  RemoveFile(p.err_path);
  return r;
}

namespace {

// True when `port` can be bound on every local address by a socket without
// SO_REUSEADDR, which no other socket on that port (TIME_WAIT included) allows.
bool PortIsFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  constexpr int kFirst = 10000;
  int end = 32768;  // the usual start of the ephemeral range
  std::string range = ReadFile("/proc/sys/net/ipv4/ip_local_port_range");
  if (!range.empty()) end = atoi(range.c_str());
  // kFirst is 10000, so a start below 11000 leaves fewer than 1000 ports; the whole range up to
  // 65535 is used then.
  if (end < kFirst + 1000) end = 65536;  // too little room below it: use any port
  // Processes that run side by side start from places of their own.
  static unsigned next =
      static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr));
  for (int tries = 0; tries < 1000; ++tries) {
    // With the usual start of 32768, this picks from 22768 ports (10000 to 32767), each try moving
    // one on from the last.
    int port = kFirst + static_cast<int>(next++ % static_cast<unsigned>(end - kFirst));
    if (PortIsFree(port)) return port;
  }
  return -1;
}

Process StartProcess(const std::vector<std::string>& argv, ChildSetup setup) {
  MakeDirs(Root() + "/tmp");
  return Spawn(argv, "/dev/null", TempPath("proc-out"), TempPath("proc-err"), setup);
}

int WaitProcess(Process& p, int timeout_ms) {
  if (p.pid <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st;
    rusage ru{};
    // WNOHANG makes this a poll every 5 ms, so the time-out holds; on Linux ru_maxrss is in
    // kilobytes.
    pid_t r = wait4(p.pid, &st, WNOHANG, &ru);
    if (r == p.pid) {
      // Clearing pid marks the process as reaped, so later WaitProcess or StopProcess calls, and
      // StopOnExit, leave it alone.
      p.pid = -1;
      p.max_rss_kb = ru.ru_maxrss;
      return StatusOf(st);
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int StopProcess(Process& p) {
  if (p.pid <= 0) return -1;
  // Each step waits up to 5 seconds; -1 comes back when even SIGKILL did not end the process in
  // time.
  kill(p.pid, SIGTERM);
  int st = WaitProcess(p, 5000);
  if (st != -1) return st;
  kill(p.pid, SIGKILL);
  return WaitProcess(p, 5000);
}

Process StartAgent(int port, const std::vector<std::string>& extra, ChildSetup setup) {
  std::vector<std::string> argv = {BinPath("agent"), "-d", "-n", std::to_string(port)};
  if (getuid() != 0) {
    argv.push_back("-u");
    argv.push_back("");
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  Process p = StartProcess(argv, setup);
  // -2 means WaitForPort already reaped the agent, so its pid is cleared and nothing signals a
  // reused pid; at a time-out the pid stays, for the caller to stop.
  if (WaitForPort(port, p.pid, 5000) == -2) p.pid = -1;
  return p;
}

int WaitForPort(int port, pid_t pid, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    if (rc == 0) return 0;
    int st;
    if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int Connect(int port, const char* source) {
  // A source of the IPv6 family reaches the agent at ::1.
  bool six = strchr(source, ':') != nullptr;
  int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  // The time-outs make a silent agent fail a recv or send after 10 seconds instead of hanging the
  // test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage src{}, dst{};
  socklen_t len;
  if (six) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&src);
    auto* d6 = reinterpret_cast<sockaddr_in6*>(&dst);
    s6->sin6_family = d6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, source, &s6->sin6_addr);
    d6->sin6_addr = in6addr_loopback;
    d6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&src);
    auto* d4 = reinterpret_cast<sockaddr_in*>(&dst);
    s4->sin_family = d4->sin_family = AF_INET;
    inet_pton(AF_INET, source, &s4->sin_addr);
    d4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    // Ends early at end of file, on an error or at the 10-second receive time-out set by Connect,
    // so the result can be shorter than n.
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

static std::string ReadUntil(int fd, int first_ms, int gap_ms, bool stop_on_gap) {
  std::string out;
  char buf[8192];
  int wait = first_ms;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The first wait is first_ms; with stop_on_gap each later wait is gap_ms, so reading ends once
    // the data pauses that long.
    int r = poll(&p, 1, wait);
    if (r <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (stop_on_gap) wait = gap_ms;
  }
  return out;
}

// Each wait is timeout_ms again, so a steady stream can keep this reading well past timeout_ms; it
// ends at end of file or at a pause.
std::string ReadAll(int fd, int timeout_ms) { return ReadUntil(fd, timeout_ms, timeout_ms, false); }

std::string ReadSome(int fd, int timeout_ms) { return ReadUntil(fd, timeout_ms, 50, true); }

bool PeerClosed(int fd, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[8192];
  for (;;) {
    // The remaining time is taken afresh each round, so data that keeps arriving cannot stretch
    // the wait past timeout_ms; whatever arrives is dropped.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

bool EmptySession(int port, const char* source) {
  int fd = Connect(port, source);
  if (fd < 0) return false;
  char key[kSessionKeySize];
  // Counts as greeted only when parse_greeting gives 1 for the first kGreetingSize bytes.
  bool greeted = parse_greeting(ReadN(fd, kGreetingSize), key) == 1;
  // Closing only the sending side tells the agent the session is over, while the agent's own close
  // can still be read here.
  shutdown(fd, SHUT_WR);
  bool closed = PeerClosed(fd, 5000);
  close(fd);
  return greeted && closed;
}

int SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test;
    // short sends resume from off.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    off += static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// The children of `parent` that are zombies (or, with !zombies, that are not).
std::vector<pid_t> ChildrenOf(pid_t parent, bool zombies) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Entries that are not numbers give 0 from atoi and are skipped; a process already gone gives
    // an empty stat and fails the ')' check.
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // pid (comm) state ppid ...: the comm may hold spaces, so parse after ')'.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        (state == 'Z') == zombies) {
      out.push_back(pid);
    }
  }
  closedir(d);
  return out;
}

}  // namespace

std::vector<pid_t> ZombieChildren(pid_t parent) { return ChildrenOf(parent, true); }

std::vector<pid_t> LiveChildren(pid_t parent) { return ChildrenOf(parent, false); }

std::vector<pid_t> SandboxedChildren(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t pid : ChildrenOf(parent, false)) {
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    // Mode 2 is the seccomp filter mode; the leading newline and the tab keep the match off the
    // Seccomp_filters line.
    if (status.find("\nSeccomp:\t2\n") != std::string::npos) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> SessionProcesses(pid_t agent, bool zombies) {
  std::vector<pid_t> found;
  for (pid_t forker : ChildrenOf(agent, false)) {
    for (pid_t session : ChildrenOf(forker, zombies)) found.push_back(session);
  }
  return found;
}

}  // namespace testing_support
