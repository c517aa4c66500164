#include "log/rate_limit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/config.h"
#include "common/globals.h"
#include "log/log.h"
#include "testing/test_support.h"

using namespace testing_support;

namespace {

// Refusals logged by many forked processes, as session processes would: one
// record per kind for the whole flood, and after the interval the next record
// counts everything held back meanwhile.
TEST(RateLimit, OneRecordPerKindAcrossProcessesThenTheHeldBackCount) {
  ResetRoot();
  std::string path = testing_support::Root() + "/var/opt/feltwig/log/rate-limit.log";
  RemoveFile(path);
  ASSERT_EQ(0, InitLog(path.c_str()));
  ASSERT_EQ(0, InitRateLimit());
  ASSERT_EQ(0, InitRateLimit());  // a second call keeps the same page

  constexpr int kProcesses = 8;
  constexpr int kEach = 25;
  std::vector<pid_t> pids;
  for (int w = 0; w < kProcesses; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        LogLimited(kRecHandshake, LV_ERROR, "handshake failed from %d\n", w);
        LogLimited(kRecPeerLimit, LV_ERROR, "peer limit %d\n", w);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(0, status);
  }
  std::string log = ReadFile(path);
  EXPECT_EQ(1u, LinesWith(log, "handshake failed from").size()) << log;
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
