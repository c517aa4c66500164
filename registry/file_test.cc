// What stands at the registry's path: only the agent's own regular file is
// read, and only such a file has its mode changed. A symbolic link, a FIFO,
// a directory or a file shared with another name or user is left as it is,
// by the registry functions and by the real agent.
#include "registry/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/paths.h"
#include "log/log.h"
#include "registry/admin.h"
#include "registry/lookup.h"
#include "registry/update.h"
#include "testing/manager.h"
#include "testing/test_records.h"
#include "testing/test_support.h"

namespace ts = testing_support;
using registry_testing::RecordLine;

namespace {

const std::string kTarget = ts::Root() + "/tmp/elsewhere.dat";
// A registry's text, so that a followed link would be read as one.
const std::string kRecords =
    RecordLine("11112222", "127.0.0.2:pw") + "\n" + RecordLine("33334444", "[::1]:pw") + "\n";

struct stat StatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Removes whatever a case left at the registry's path.
void ClearRegistryPath() {
  if (unlink(kRegistryPath) != 0) rmdir(kRegistryPath);
  ts::ResetRoot();
  ts::RemoveFile(kTarget);
}

class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearRegistryPath();
    log_mask = 0;
  }
  void TearDown() override {
    ClearRegistryPath();
    log_mask = 0x1FFF;
  }
};

std::string Password(const char* manager) {
  char buf[256] = "<none>";
  return get_manager_key(manager, buf, sizeof buf) == 1 ? buf : "<none>";
}

}  // namespace

TEST_F(RegistryFile, OnlyTheAgentsOwnRegularFileIsReadOrMadePrivate) {
  struct Case {
    const char* label;
    int (*make)();  // puts something at the registry's path
    bool read;      // read as the registry
    bool chmod;     // given mode 0600
  } cases[] = {
      {"own regular file", [] { return ts::WriteFile(kRegistryPath, kRecords, 0644); }, true, true},
      {"symbolic link to a file",
       [] {
         return ts::WriteFile(kTarget, kRecords, 0644) | symlink(kTarget.c_str(), kRegistryPath);
       },
       false, false},
      {"symbolic link to nothing", [] { return symlink(kTarget.c_str(), kRegistryPath); }, false,
       false},
      {"FIFO", [] { return mkfifo(kRegistryPath, 0644); }, false, false},
      {"directory", [] { return mkdir(kRegistryPath, 0755); }, false, false},
      {"second name of another file",
       [] { return ts::WriteFile(kTarget, kRecords, 0644) | link(kTarget.c_str(), kRegistryPath); },
       true, false},
      {"file of another user",
       [] {
         return ts::WriteFile(kRegistryPath, kRecords, 0644) | chown(kRegistryPath, 65534, 65534);
       },
       true, false},
  };
  for (const Case& c : cases) {
    ClearRegistryPath();
    ASSERT_EQ(0, c.make()) << c.label;
    struct stat before = StatOf(kRegistryPath);
    struct stat target_before = StatOf(kTarget);

    UniqueFd fd = open_registry();
    EXPECT_EQ(c.read, fd.ok()) << c.label;
    if (fd.ok()) keep_private(fd.get());
    // The lookup, which every connection makes, does the same.
    EXPECT_EQ(c.read ? "pw" : "<none>", Password("::1")) << c.label;
    struct stat after = StatOf(kRegistryPath);
    EXPECT_EQ(c.chmod ? 0600u : before.st_mode & 07777, after.st_mode & 07777) << c.label;
    EXPECT_EQ(before.st_mode & S_IFMT, after.st_mode & S_IFMT) << c.label;
    EXPECT_EQ(target_before.st_mode, StatOf(kTarget).st_mode) << c.label;
  }
}

TEST_F(RegistryFile, UpdatesThroughASymbolicLinkChangeNothing) {
  ASSERT_EQ(0, ts::WriteFile(kTarget, kRecords, 0644));
  ASSERT_EQ(0, symlink(kTarget.c_str(), kRegistryPath));
  struct Case {
    const char* label;
    int (*update)();
    int result;
  } cases[] = {
      {"add", [] { return add_manager_key("10.0.0.9", "pw"); }, -1},
      {"change", [] { return chg_manager_key("127.0.0.2", "new"); }, -1},
      {"remove", [] { return del_manager_key("127.0.0.2", "pw"); }, 1},
      {"remove all", [] { return remove_manager_records("127.0.0.2"); }, -1},
      {"enroll", [] { return enroll_manager("127.0.0.2", "new"); }, kEnrollFailed},
      {"list", [] { return list_managers(stdout); }, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.update()) << c.label;
    EXPECT_TRUE(S_ISLNK(StatOf(kRegistryPath).st_mode)) << c.label;
    EXPECT_EQ(kRecords, ts::ReadFile(kTarget)) << c.label;
    EXPECT_EQ(0644u, StatOf(kTarget).st_mode & 07777) << c.label;
    EXPECT_FALSE(ts::FileExists(kRegistryBackupPath)) << c.label;
    EXPECT_FALSE(ts::FileExists(kRegistryNewPath)) << c.label;
  }
}

// The agent itself: -p, -m, -e, -x and a connection's lookup and
// registration leave the linked file and its mode as they were.
TEST_F(RegistryFile, TheAgentLeavesALinkedFileAlone) {
  ASSERT_EQ(0, ts::WriteFile(kTarget, kRecords, 0644));
  ASSERT_EQ(0, symlink(kTarget.c_str(), kRegistryPath));
  const std::string log = ts::Root() + "/var/opt/feltwig/log/file-test.log";
  auto agent = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {ts::BinPath("agent"), "-l", log});
    return ts::RunProgram(args, input, 20);
  };
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-p", "127.0.0.2"}, 0}, {{"-p", "::1"}, 0},       {{"-m"}, 1},
      {{"-e", "127.0.0.2"}, 1}, {{"-x", "127.0.0.2"}, 1},
  };
  for (const Case& c : cases) {
    ts::RunResult r = agent(c.args, "new\n");
    EXPECT_EQ(c.status, r.status) << c.args[0];
    EXPECT_EQ("", r.out) << c.args[0];  // above all, no password
  }

  int port = ts::FreePort();
  ts::Process p = ts::StartAgent(port, {"-l", log});
  ASSERT_GT(p.pid, 0);
  ts::StopOnExit stop(p);
  {
    // The linked file holds this manager's record: it is not read.
    ts::Manager m;
    ASSERT_TRUE(m.Open(port, "127.0.0.2"));
    EXPECT_EQ("ERR not activation", m.Send("ping"));
    EXPECT_EQ("ERR manager registration error", m.Send("active other"));
  }
  EXPECT_EQ(0, ts::StopProcess(p));

  EXPECT_TRUE(S_ISLNK(StatOf(kRegistryPath).st_mode));
  EXPECT_EQ(kRecords, ts::ReadFile(kTarget));
  EXPECT_EQ(0644u, StatOf(kTarget).st_mode & 07777);
  EXPECT_FALSE(ts::FileExists(kRegistryBackupPath));
  EXPECT_FALSE(ts::FileExists(kRegistryNewPath));
}
