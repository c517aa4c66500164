// The benches' shared measures and yardsticks: a wrong index or a misread
// /proc field would skew every figure they print without failing a run.
#include "testing/bench_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace ts = testing_support;

namespace {

TEST(BenchPercentile, IndexIsSizeTimesPercentOverHundredAtMostTheLast) {
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
  struct Case {
    std::vector<double> v;
    int pct;
    double want;
  } cases[] = {
      {{}, 50, 0},        {{7}, 50, 7},         {{7}, 99, 7},       {{3, 1, 2}, 50, 2},
      {{3, 1, 2}, 99, 3}, {hundred, 50, 51},    {hundred, 99, 100}, {hundred, 100, 100},
      {{4, 1}, 50, 4},    {{1, 2, 3, 4}, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.want, ts::Percentile(c.v, c.pct)) << c.v.size() << " values, p" << c.pct;
}

// The count bounds the run across all clients, and failures are counted
// apart from the latencies.
TEST(BenchClients, StopAtTheSessionCountAcrossClientsAndCountFailures) {
  std::atomic<int> calls{0};
  ts::ClientRun run =
      ts::RunClients(4, 60.0, 50, [&] { return calls.fetch_add(1) % 5 == 0 ? -1.0 : 7.0; });
  EXPECT_EQ(50, calls.load());
  EXPECT_EQ(10, run.failed);
  ASSERT_EQ(40u, run.us.size());
  for (double us : run.us) EXPECT_EQ(7.0, us);
  EXPECT_GT(run.seconds, 0);
}

TEST(BenchProc, FieldsOfThisProcessAndNoneOfAnEndedOne) {
  EXPECT_GT(ts::ProcStatusField(getpid(), "VmRSS"), 0);
  EXPECT_GE(ts::ProcStatusField(getpid(), "voluntary_ctxt_switches"), 0);
  // A prefix of a field's name is not that field.
  EXPECT_EQ(-1, ts::ProcStatusField(getpid(), "VmRS"));
  EXPECT_EQ(-1, ts::ProcStatusField(getpid(), "ctxt_switches"));

  ts::ProcStat st;
  ASSERT_EQ(0, ts::ReadProcStat(getpid(), &st));
  EXPECT_GT(st.minor_faults, 0);
  EXPECT_GE(st.cpu_s, 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  ts::ProcStat gone;
  gone.cpu_s = 42;
  EXPECT_EQ(-1, ts::ReadProcStat(child, &gone));
  EXPECT_EQ(42, gone.cpu_s);  // left alone
  EXPECT_EQ(-1, ts::ProcStatusField(child, "VmRSS"));
}

// Stops a forked server when the test ends, however it ends.
struct Server {
  pid_t pid;
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(BenchServers, ForkServerGreetsAndAnswersOnceAcceptCloseSendsNothing) {
  int port = ts::FreePort();
  ASSERT_GT(port, 0);
  Server greeter{ts::StartForkServer(port)};
  ASSERT_GT(greeter.pid, 0);
  ASSERT_EQ(0, ts::WaitForPort(port, greeter.pid, 5000));
  int fd = ts::DialFrom(port, "127.0.0.2");
  ASSERT_GE(fd, 0);
  EXPECT_EQ("READY 31415926\n", ts::ReadN(fd, 15));
  ASSERT_EQ(0, ts::SendAll(fd, "x"));
  EXPECT_EQ(21u, ts::ReadN(fd, 21).size());
  close(fd);

  int port2 = ts::FreePort();
  ASSERT_GT(port2, 0);
  Server closer{ts::StartAcceptCloseServer(port2)};
  ASSERT_GT(closer.pid, 0);
  ASSERT_EQ(0, ts::WaitForPort(port2, closer.pid, 5000));
  fd = ts::DialFrom(port2, "127.0.0.3");
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(0, recv(fd, &c, 1, 0));
  close(fd);
}

TEST(BenchDial, FailsWithoutAListener) {
  int port = ts::FreePort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(-1, ts::DialFrom(port, "127.0.0.2"));
}

}  // namespace
