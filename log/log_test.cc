#include "log/log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/fd.h"
#include "common/globals.h"
#include "common/version.h"
#include "testing/test_support.h"

using namespace testing_support;

// Records meant for the system log land here instead: the tests never write
// to the machine's system log, and can see the priority each record gets.
namespace {
int syslog_calls = 0;
int syslog_last_pri = -1;
char syslog_last_text[256];

void CaptureSyslog(int pri, const char* format, va_list ap) {
  ++syslog_calls;
  syslog_last_pri = pri;
  vsnprintf(syslog_last_text, sizeof syslog_last_text, format, ap);
}
}  // namespace

extern "C" void vsyslog(int pri, const char* format, va_list ap) { CaptureSyslog(pri, format, ap); }
// The name vsyslog takes when the C library's fortified headers are used.
extern "C" void __vsyslog_chk(int pri, int, const char* format, va_list ap) {
  CaptureSyslog(pri, format, ap);
}

namespace {

// "[YYYY/MM/DD HH:MM:SS]-[pid] ", every field zero-padded.
const char kHeader[] = R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\]-\[(\d+)\] )";

// Splits a file record into its header, checked against kHeader, and its
// text. Bodies are compared by hand: std::regex is slow on long lines.
bool SplitRecord(const std::string& line, std::string* body) {
  static const std::regex header(kHeader);
  size_t end = line.find("] ", 23);  // after "[YYYY/MM/DD HH:MM:SS]-["
  if (end == std::string::npos || !std::regex_match(line.substr(0, end + 2), header)) return false;
  *body = line.substr(end + 2);
  return true;
}

std::string LogPath(const char* name) {
  return testing_support::Root() + "/var/opt/feltwig/log/" + name;
}

// Puts the log settings back to their start-up values around each test.
class LogSink : public testing::Test {
 protected:
  void SetUp() override {
    ResetRoot();
    Reset();
  }
  void TearDown() override { Reset(); }
  static void Reset() {
    CloseLog(log_file);
    log_file = nullptr;
    log_mask = 0x1FFF;
    facility_name = "user";
    priority_name = "notice";
    syslog_pri = 0;
    syslog_calls = 0;
    syslog_last_pri = -1;
    syslog_last_text[0] = '\0';
  }
};

}  // namespace

TEST_F(LogSink, SyslogTargetComputesThePriorityWord) {
  struct Case {
    const char* target;
    const char* facility;
    const char* priority;
    int pri;   // syslog_pri after InitLog
    int sent;  // the priority the record reaches the system log with
  } cases[] = {
      {"syslog", "user", "notice", 13, 13},
      {"SysLog", "local3", "debug", 159, 159},
      {"SYSLOG", "LOCAL3", "debug", 159, 159},
      {"syslog", "user", "none", 24, 24},
      {"syslog", "nosuch", "notice", 5, 5},
      {"syslog", "local3", "nosuch", 152, 152},
      // A word of 0 would be user.emerg, which is broadcast to every
      // terminal; such records go out as user.notice.
      {"syslog", "kern", "emerg", 0, LOG_USER | LOG_NOTICE},
      {"syslog", "nosuch", "nosuch", 0, LOG_USER | LOG_NOTICE},
  };
  for (const auto& c : cases) {
    Reset();
    facility_name = c.facility;
    priority_name = c.priority;
    std::string label = std::string(c.target) + " " + c.facility + "." + c.priority;
    ASSERT_EQ(0, InitLog(c.target)) << label;
    EXPECT_EQ(nullptr, log_file) << label;
    EXPECT_EQ(c.pri, syslog_pri) << label;
    LogPrint(log_file, LV_INFO, "record %d\n", 7);
    EXPECT_EQ(1, syslog_calls) << label;
    EXPECT_EQ(c.sent, syslog_last_pri) << label;
    EXPECT_STREQ("record 7\n", syslog_last_text) << label;  // nothing added
  }
}

TEST_F(LogSink, RecordsBeforeInitLogGoToSyslogAsUserNotice) {
  LogPrint(log_file, LV_TRACE, "InitSocket start\n");
  EXPECT_EQ(1, syslog_calls);
  EXPECT_EQ(LOG_USER | LOG_NOTICE, syslog_last_pri);
  // The mask holds on the system log too.
  log_mask = 0;
  LogPrint(log_file, LV_ERROR, "suppressed\n");
  log_mask = LV_INFO;
  LogPrint(log_file, LV_DEBUG, "[DEBUG] suppressed\n");
  EXPECT_EQ(1, syslog_calls);
}

TEST_F(LogSink, FileTargetIgnoresFacilityAndAppends) {
  std::string path = LogPath("log-append.log");
  ASSERT_EQ(0, WriteFile(path, "kept line\n"));
  facility_name = "local3";
  ASSERT_EQ(0, InitLog(path.c_str()));
  ASSERT_NE(nullptr, log_file);
  EXPECT_EQ(0, syslog_pri);
  LogPrint(log_file, LV_INFO, "appended %s\n", "record");
  EXPECT_EQ(0, syslog_calls);
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("kept line", lines[0]);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(kHeader) + "appended record")))
      << lines[1];
}

TEST_F(LogSink, NewLogIsNotWorldReadableAndAnOldOneKeepsItsMode) {
  // Even with no umask to narrow it, a new log is 0640: it names managers.
  std::string fresh = LogPath("log-mode-new.log"), old = LogPath("log-mode-old.log");
  RemoveFile(fresh);
  ASSERT_EQ(0, WriteFile(old, "", 0600));
  mode_t saved = umask(0);
  int rc_fresh = InitLog(fresh.c_str());
  CloseLog(log_file);
  int rc_old = InitLog(old.c_str());
  umask(saved);
  ASSERT_EQ(0, rc_fresh);
  ASSERT_EQ(0, rc_old);
  struct stat st_fresh {
  }, st_old{};
  ASSERT_EQ(0, stat(fresh.c_str(), &st_fresh));
  ASSERT_EQ(0, stat(old.c_str(), &st_old));
  EXPECT_EQ(0640u, st_fresh.st_mode & 07777);
  EXPECT_EQ(0600u, st_old.st_mode & 07777);
}

TEST_F(LogSink, MissingDirectoryFailsWithErrno) {
  errno = 0;
  EXPECT_EQ(1, InitLog(LogPath("no-such-dir/x.log").c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, log_file);
}

TEST_F(LogSink, HeaderHasLocalTimeZeroPaddedAndThePid) {
  std::string path = LogPath("log-header.log");
  RemoveFile(path);
  ASSERT_EQ(0, InitLog(path.c_str()));
  // A time zone that puts local time at 01:02:03 now, so that padding and
  // the use of local time both show.
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  long since_midnight = static_cast<long>(time(nullptr) % 86400);
  long west = ((since_midnight - 3723) % 86400 + 86400) % 86400;
  char tz[64];
  snprintf(tz, sizeof tz, "TST+%ld:%02ld:%02ld", west / 3600, west / 60 % 60, west % 60);
  setenv("TZ", tz, 1);
  tzset();
  LogPrint(log_file, LV_INFO, "MainLoop start\n");
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  std::string text = ReadFile(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m, std::regex(R"(\[\d{4}/\d{2}/\d{2} 01:02:0\d\]-\[(\d+)\] MainLoop start\n)")))
      << tz << ": " << text;
  EXPECT_EQ(std::to_string(getpid()), m[1].str());
}

TEST_F(LogSink, EachProcessRecordsItsOwnPidWithinOneSecond) {
  std::string path = LogPath("log-pids.log");
  RemoveFile(path);
  ASSERT_EQ(0, InitLog(path.c_str()));
  // The parent's header is fresh when the child writes, as a listener's is
  // when it forks a session.
  LogPrint(log_file, LV_INFO, "parent before\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LogPrint(log_file, LV_INFO, "child\n");
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  LogPrint(log_file, LV_INFO, "parent after\n");

  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(3u, lines.size());
  const std::string expected[] = {std::to_string(getpid()) + "] parent before",
                                  std::to_string(pid) + "] child",
                                  std::to_string(getpid()) + "] parent after"};
  for (int i = 0; i < 3; ++i) {
    std::string body;
    ASSERT_TRUE(SplitRecord(lines[static_cast<size_t>(i)], &body)) << lines[static_cast<size_t>(i)];
    EXPECT_NE(std::string::npos, lines[static_cast<size_t>(i)].find("]-[" + expected[i]))
        << lines[static_cast<size_t>(i)];
  }
}

// The listener brings the clock up to date before each fork; a session
// that writes in a later second must still stamp its record with that
// second, not the one its parent left behind.
TEST_F(LogSink, ChildStampsItsOwnSecondAfterTheParentsRefresh) {
  std::string path = LogPath("log-clock.log");
  RemoveFile(path);
  ASSERT_EQ(0, InitLog(path.c_str()));
  time_t refreshed = time(nullptr);
  LogRefreshClock();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    time_t now;
    while ((now = time(nullptr)) == refreshed) usleep(10000);  // at most a second
    struct tm tm;
    char stamp[32] = "";
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "[%Y/%m/%d %H:%M:%S]", &tm);
    LogPrint(log_file, LV_INFO, "%s\n", stamp);
    _exit(time(nullptr) == now ? 0 : 1);  // 1: the second turned while writing
  }
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "the second turned during the record";
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(1u, lines.size());
  std::string body;
  ASSERT_TRUE(SplitRecord(lines[0], &body)) << lines[0];
  EXPECT_EQ(lines[0].substr(0, body.size()), body) << "the header is not the child's second";
}

namespace {

constexpr int kFillSize = 1000;
char fill[kFillSize + 1];
volatile sig_atomic_t handler_calls = 0;

// As the agent's handlers do: set a flag, log nothing.
void CountCall(int) { handler_calls = handler_calls + 1; }

// Waits up to 10 s for `pid`; kills it when it hangs. Returns the exit
// status, or -1 when it had to be killed or did not exit normally.
int WaitBounded(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

TEST_F(LogSink, SignalsDuringRecordsLeaveEveryRecordWhole) {
  std::string path = LogPath("log-signal.log");
  RemoveFile(path);
  memset(fill, 'f', kFillSize);
  ASSERT_EQ(0, InitLog(path.c_str()));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The handler fires every 200 us, so it keeps landing inside records.
    struct sigaction sa {};
    sa.sa_handler = CountCall;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr) != 0) _exit(2);
    itimerval every{{0, 200}, {0, 200}};
    if (setitimer(ITIMER_REAL, &every, nullptr) != 0) _exit(3);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < end; ++i)
      LogPrint(log_file, LV_INFO, "main %d %s\n", i, fill);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    _exit(handler_calls > 0 ? 0 : 4);
  }
  ASSERT_EQ(0, WaitBounded(pid)) << "the writer hung or failed";

  const std::string tail = " " + std::string(fill);
  int main_records = 0;
  for (const auto& line : Lines(ReadFile(path))) {
    std::string body;
    ASSERT_TRUE(SplitRecord(line, &body)) << line.substr(0, 80);
    char word[16] = "";
    int n = -1, used = 0;
    ASSERT_EQ(2, sscanf(body.c_str(), "%15s %d%n", word, &n, &used)) << line.substr(0, 80);
    ASSERT_EQ(tail, body.substr(static_cast<size_t>(used))) << line.substr(0, 80);
    ASSERT_STREQ("main", word);
    ASSERT_EQ(main_records, n) << "a record was lost";
    ++main_records;
  }
  EXPECT_GT(main_records, 0);
}

TEST_F(LogSink, RecordsOfManyProcessesNeverInterleave) {
  std::string path = LogPath("log-processes.log");
  RemoveFile(path);
  ASSERT_EQ(0, InitLog(path.c_str()));
  constexpr int kWriters = 4;
  constexpr int kRecords = 300;
  constexpr int kBody = 3000;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each writer shares the inherited stream, as session processes do.
      static char body[kBody + 1];
      memset(body, 'a' + w, kBody);
      for (int i = 0; i < kRecords; ++i) LogPrint(log_file, LV_INFO, "writer %d %s\n", w, body);
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) EXPECT_EQ(0, WaitBounded(pid));

  int counts[kWriters] = {};
  for (const auto& line : Lines(ReadFile(path))) {
    std::string body;
    ASSERT_TRUE(SplitRecord(line, &body)) << line.substr(0, 80);
    int w = body.size() > 7 ? body[7] - '0' : -1;  // "writer K <body>"
    ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 80);
    ASSERT_EQ("writer " + std::to_string(w) + " " + std::string(kBody, static_cast<char>('a' + w)),
              body)
        << line.substr(0, 80);
    ++counts[w];
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(kRecords, counts[w]) << "writer " << w;
}

TEST_F(LogSink, OverlongRecordIsCutAndEndsItsLine) {
  std::string path = LogPath("log-long.log");
  RemoveFile(path);
  ASSERT_EQ(0, InitLog(path.c_str()));
  std::string big(kLogRecordSize * 2, 'x');
  LogPrint(log_file, LV_INFO, "%s\n", big.c_str());
  LogPrint(log_file, LV_INFO, "next\n");
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(2u, lines.size());
  EXPECT_LT(lines[0].size(), static_cast<size_t>(kLogRecordSize));
  std::string body;
  ASSERT_TRUE(SplitRecord(lines[0], &body));
  EXPECT_GT(body.size(), 16000u);
  EXPECT_EQ(std::string::npos, body.find_first_not_of('x'));
  ASSERT_TRUE(SplitRecord(lines[1], &body));
  EXPECT_EQ("next", body);
}

TEST_F(LogSink, UnformattableRecordStillEndsItsLine) {
  std::string path = LogPath("log-bad-format.log");
  RemoveFile(path);
  ASSERT_EQ(0, InitLog(path.c_str()));
  // In the C locale a wide character outside ASCII cannot be converted, so
  // the text cannot be formatted at all.
  LogPrint(log_file, LV_INFO, "%ls\n", L"\u00e9");
  LogPrint(log_file, LV_INFO, "next\n");
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(2u, lines.size());
  std::string body;
  // The header alone, its closing blank turned into the line end.
  EXPECT_TRUE(SplitRecord(lines[0] + " ", &body)) << lines[0];
  EXPECT_EQ("", body);
  ASSERT_TRUE(SplitRecord(lines[1], &body)) << lines[1];
  EXPECT_EQ("next", body);
}

// The agent's own records, filtered by -L.
namespace {

enum Class { kInfo = 1, kTrace = 2, kDebug = 4, kError = 8, kUnknown = 16 };

Class ClassOf(const std::string& body) {
  if (body.rfind("[DEBUG] ", 0) == 0) return kDebug;
  static const char* const kTraces[] = {"InitSignal start", "Signal handler initialize complete",
                                        "MainLoop start", "CloseSocket start"};
  for (const char* t : kTraces)
    if (body == t) return kTrace;
  if (body.rfind("waitpid=", 0) == 0) return kTrace;
  if (body == "QELV client agent Ver. 2.3 - build 241201.001" || body == kMakerNotice) return kInfo;
  // The session of the test's connection: no registry yet, an unknown peer.
  if (body == "Agent Starting ..." || body == "not regist manager(127.0.0.1)") return kInfo;
  // Who the sessions run as: the sessions' user as root, the agent's own
  // otherwise.
  if (body.rfind("sessions run as ", 0) == 0 || body.rfind("the agent runs as uid ", 0) == 0)
    return kInfo;
  if (body.rfind("Could not open manager file.(", 0) == 0) return kError;
  // Started with neither an allow-list nor closed registration.
  if (body.rfind("warning: any host that reaches port ", 0) == 0) return kError;
  // The sessions' user runs other processes on this host.
  if (body.rfind("warning: -U ", 0) == 0) return kError;
  return kUnknown;
}

}  // namespace

TEST(AgentLog, MaskSelectsTheClassesWritten) {
  ResetRoot();
  struct Case {
    const char* mask;  // null: no -L
    int classes;       // the classes that appear, and no others
  } cases[] = {
      {"0", 0},
      {"8192", kDebug},
      {"3", kInfo | kError},
      {nullptr, kInfo | kError | kTrace},
      {"-1", kInfo | kError | kTrace | kDebug},
  };
  for (const auto& c : cases) {
    std::string label = c.mask ? c.mask : "default";
    std::string path = LogPath("agent-mask.log");
    RemoveFile(path);
    std::vector<std::string> extra = {"-l", path};
    if (c.mask) extra.insert(extra.end(), {"-L", c.mask});
    int port = FreePort();
    Process p = StartAgent(port, extra);
    StopOnExit stop(p);
    ASSERT_GT(p.pid, 0) << label << ": " << ReadFile(p.err_path);
    EXPECT_TRUE(EmptySession(port)) << label;
    // Let the listener reap the session, so "waitpid=" can show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, StopProcess(p)) << label;

    ASSERT_TRUE(FileExists(path)) << label;
    int seen = 0;
    for (const auto& line : Lines(ReadFile(path))) {
      std::string body;
      ASSERT_TRUE(SplitRecord(line, &body)) << label << ": " << line;
      Class k = ClassOf(body);
      EXPECT_NE(0, k & c.classes) << label << ": " << line;
      seen |= k;
    }
    EXPECT_EQ(c.classes, seen) << label;
  }
}

TEST(AgentLog, ExistingLogKeepsItsContents) {
  ResetRoot();
  std::string path = LogPath("agent-append.log");
  const std::string earlier = "[2024/03/07 09:05:01]-[812] MainLoop start\n";
  ASSERT_EQ(0, WriteFile(path, earlier));
  int port = FreePort();
  Process p = StartAgent(port, {"-l", path});
  StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ReadFile(p.err_path);
  EXPECT_EQ(0, StopProcess(p));
  std::string text = ReadFile(path);
  ASSERT_EQ(0u, text.find(earlier));
  EXPECT_NE(std::string::npos, text.find("QELV client agent Ver. 2.3", earlier.size()));
}

// Sessions may not open a socket: with the system log as the target they
// send on the one their forker connected, in the C library's format
// ("<priority>Mmm dd hh:mm:ss agent: text"), and a session's own records
// arrive. The test gives the agent a /dev/log of its own in a mount
// namespace of this test process. The reader may fall behind on a busy
// machine: whatever it has not read when the agent stops is read after it
// ends (it used to be dropped, which lost the session's record now and
// then). And a session never waits for the system log: a record sent while
// the queue (ten datagrams by default) is full is lost, so the agent writes
// only the info class here, a few records in all.
TEST(AgentLog, SessionsReachTheSystemLogFromTheirSandbox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  ASSERT_EQ(0, unshare(CLONE_NEWNS));
  ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
  ASSERT_EQ(0, mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"));
  ASSERT_EQ(0, mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)));
  UniqueFd sink(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
  ASSERT_EQ(0, bind(sink.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  // The system log reads as it comes: its queue is short.
  std::vector<std::string> records;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[4096];
    while (!done) {
      pollfd p{sink.get(), POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      ssize_t n = recv(sink.get(), buf, sizeof buf, 0);
      if (n > 0) records.emplace_back(buf, static_cast<size_t>(n));
    }
  });
  ResetRoot();
  int port = FreePort();
  Process p = StartAgent(port, {"-l", "syslog", "-F", "local3", "-P", "info", "-L", "1"});
  StopOnExit stop(p);
  EXPECT_GT(p.pid, 0) << ReadFile(p.err_path);
  EXPECT_TRUE(EmptySession(port));
  EXPECT_EQ(0, StopProcess(p));
  done = true;
  reader.join();
  // What came after the reader's last look is still queued.
  char buf[4096];
  for (ssize_t n; (n = recv(sink.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    records.emplace_back(buf, static_cast<size_t>(n));
  const std::regex session_record(
      R"(<158>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d agent: Agent Starting \.\.\.\n)");
  int starting = 0;
  std::string all;
  for (const auto& r : records) {
    starting += std::regex_match(r, session_record) ? 1 : 0;
    all += r;
  }
  EXPECT_GE(starting, 1) << records.size() << " records:\n" << all;
}
