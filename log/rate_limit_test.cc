#include "log/rate_limit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/config.h"
#include "common/globals.h"
#include "log/forward.h"
#include "log/log.h"
#include "testing/test_support.h"

using namespace testing_support;

namespace {

// Refusals logged by many forked processes that forward their records, as
// session processes do: the receiver limits them, one record per kind for
// the whole flood, written with the sender's pid, and after the interval
// the next record counts everything held back meanwhile.
TEST(RateLimit, OneRecordPerKindAcrossProcessesThenTheHeldBackCount) {
  ResetRoot();
  std::string path = testing_support::Root() + "/var/opt/feltwig/log/rate-limit.log";
  RemoveFile(path);
  ASSERT_EQ(0, InitLog(path.c_str()));

  constexpr int kProcesses = 8;
  constexpr int kEach = 25;
  constexpr uint32_t kType = 77;
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair));
  std::vector<pid_t> pids;
  for (int w = 0; w < kProcesses; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pair[0]);
      LogForwardTo(pair[1], kType);
      for (int i = 0; i < kEach; ++i) {
        LogLimited(kRecHandshake, LV_ERROR, "handshake failed from %d\n", w);
        LogLimited(kRecPeerLimit, LV_ERROR, "peer limit %d\n", w);
        LogForwardFlush();
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(pair[1]);
  // Every record came, each with its kind; the receiver knows the pid
  // (here: the first child's, as a test stand-in).
  static ForwardedRecords r;
  int got = 0;
  ssize_t n;
  // Read as they come: until the last sender has ended.
  while ((n = recv(pair[0], &r, sizeof r, 0)) > 0) {
    ASSERT_EQ(kType, r.type);
    ASSERT_EQ(static_cast<size_t>(n), kForwardedRecordsHead + r.len);
    std::size_t at = 0;
    ForwardedHead head;
    const char* text = nullptr;
    while (next_forwarded_record(r, &at, &head, &text) == 1) {
      LogLimitedAs(pids[0], head.kind, head.level, text, head.len);
      ++got;
    }
  }
  close(pair[0]);
  for (pid_t pid : pids) {
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(0, status);
  }
  EXPECT_EQ(2 * kProcesses * kEach, got);
  std::string log = ReadFile(path);
  auto first = LinesWith(log, "handshake failed from");
  ASSERT_EQ(1u, first.size()) << log;
  EXPECT_NE(std::string::npos, first[0].find("-[" + std::to_string(pids[0]) + "] handshake"))
      << first[0];
  EXPECT_EQ(1u, LinesWith(log, "peer limit").size()) << log;
  EXPECT_TRUE(LinesWith(log, "more since").empty()) << log;
  // A kind with no record yet is not held back by the others.
  LogLimited(kRecNotAllowed, LV_ERROR, "not allowed\n");
  EXPECT_EQ(1u, LinesWith(ReadFile(path), "not allowed").size());

  sleep(kRateLimitSeconds);
  LogLimited(kRecHandshake, LV_ERROR, "handshake failed again\n");
  auto again = LinesWith(ReadFile(path), "handshake failed again");
  ASSERT_EQ(1u, again.size());
  std::string held = std::to_string(kProcesses * kEach - 1);
  EXPECT_NE(std::string::npos, again[0].find("again (" + held + " more since the last record)"))
      << again[0];
  CloseLog(log_file);
  log_file = nullptr;
}

}  // namespace
