// The sandbox as a process meets it: each case runs in a child that drops,
// installs the filter and then tries something.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "channel/channel.h"
#include "channel/messages.h"
#include "common/fd.h"
#include "sandbox/drop.h"
#include "sandbox/filter.h"
#include "testing/test_support.h"

namespace {

// The uid and gid the child takes when the test runs as root; the /proc checks below look for this
// same number.
constexpr uid_t kNobody = 65534;

std::string EmptyDir() { return testing_support::Root() + "/empty"; }

struct Outcome {
  int status = -1;    // the child's wait status
  int reported = -1;  // the call number the child reported, -1 if none
};

// Runs `act` in a child under the sandbox (as nobody in an empty root when
// this test runs as root); its result becomes the exit status.
Outcome RunSandboxed(int (*act)()) {
  // Returned unchanged when setup fails before the fork, with status -1 and no report, so the
  // callers' expectations fail.
  Outcome o;
  int fds[2];
  if (channel_pair(fds) != 0) return o;
  UniqueFd mine(fds[0]), theirs(fds[1]);
  char err[256];
  SandboxIdentity id;
  // Without root, DropPrivileges keeps the user and the file system and only forbids new
  // privileges and core dumps, but the filter is still installed.
  id.change = geteuid() == 0;
  id.uid = kNobody;
  id.gid = kNobody;
  std::string dir = EmptyDir();
  id.root_dir = dir.c_str();
  if (id.change && PrepareEmptyDir(id.root_dir, err) != 0) {
    ADD_FAILURE() << err;
    return o;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Exit status 100 marks a failed setup rather than a result of `act`; dropping comes first
    // because InstallFilter needs new privileges already forbidden.
    if (DropPrivileges(id, err) != 0 || InstallFilter() != 0) _exit(100);
    SetFilterReport(theirs.get());
    _exit(act());
  }
  // Leaves the child holding the only copy of its end.
  theirs.reset();
  // The SIGSYS handler sends its report before the process dies, so after the wait any report is
  // already queued and a non-blocking receive finds it or finds nothing.
  waitpid(pid, &o.status, 0);
  AnyMessage m;
  // Counts only a whole FilterKillMsg of the right type as a report.
  if (channel_receive(mine.get(), &m, sizeof m, nullptr, 0, MSG_DONTWAIT) ==
          static_cast<ssize_t>(sizeof(FilterKillMsg)) &&
      m.h.type == kMsgFilterKill) {
    o.reported = m.kill.syscall;
    EXPECT_EQ(pid, m.kill.pid);
  }
  return o;
}

// The handler repeats a forbidden call while SIGSYS is blocked, so a filtered child ends by
// SIGSYS, not by a normal exit.
bool KilledByFilter(const Outcome& o) {
  return WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGSYS;
}

}  // namespace

// Each expected number is the call the kernel sees: open() arrives as openat, execl as execve.
TEST(Sandbox, ForbiddenCallsEndTheProcessAndAreReported) {
  struct Case {
    const char* what;
    int (*act)();
    long call;
  } cases[] = {
      {"open", [] { return open("/etc/passwd", O_RDONLY) >= 0 ? 0 : 1; }, __NR_openat},
      {"socket", [] { return static_cast<int>(syscall(__NR_socket, AF_INET, SOCK_STREAM, 0)); },
       __NR_socket},
      {"execve", [] { return execl("/bin/true", "true", nullptr); }, __NR_execve},
      {"kill", [] { return kill(1, 0); }, __NR_kill},
      {"a copy of a descriptor", [] { return fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10); },
       __NR_fcntl},
      {"executable memory",
       [] {
         // PROT_EXEC sets the bit that the mmap test masks out of the third argument, so this call
         // traps.
         void* p = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p == MAP_FAILED ? 1 : 0;
       },
       __NR_mmap},
      {"a thread",
       [] {
         // These flags differ from the exact fork flags the clone test accepts, so this call
         // traps.
         return static_cast<int>(syscall(__NR_clone, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND, 0));
       },
       __NR_clone},
  };
  for (const auto& c : cases) {
    Outcome o = RunSandboxed(c.act);
    EXPECT_TRUE(KilledByFilter(o)) << c.what << ": status " << o.status;
    EXPECT_EQ(c.call, o.reported) << c.what;
  }
}

TEST(Sandbox, WhatASessionNeedsStillWorks) {
  Outcome o = RunSandboxed([] {
    // No PROT_EXEC, so the mmap test lets it through.
    void* p = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 1;
    static_cast<char*>(p)[0] = 1;
    if (munmap(p, 1 << 20) != 0) return 2;
    if (getpid() <= 0) return 3;
    char byte = 'x';
    // A zero-byte write returns 0 and puts nothing on standard error.
    if (write(STDERR_FILENO, &byte, 0) != 0) return 4;
    int flags = fcntl(STDERR_FILENO, F_GETFL);
    // F_GETFL followed by F_SETFL with the same flags: the only two fcntl commands the filter lets
    // through.
    if (flags < 0 || fcntl(STDERR_FILENO, F_SETFL, flags) != 0) return 5;
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
  EXPECT_EQ(-1, o.reported);
}

TEST(Sandbox, TheForkerMayForkItsSessionsMayNot) {
  if (geteuid() != 0) GTEST_SKIP() << "a process limit does not bind root: needs root to drop";
  Outcome o = RunSandboxed([] {
    // The C library's fork passes the filter's clone test.
    pid_t session = fork();
    if (session < 0) return 1;
    if (session == 0) {
      // Once RLIMIT_NPROC is 0 the next fork fails with EAGAIN; 0 below means that refusal
      // happened, and codes 1 to 5 say where the test went wrong.
      if (ForbidForking() != 0) _exit(2);
      pid_t grandchild = fork();
      if (grandchild == 0) _exit(0);
      _exit(grandchild < 0 && errno == EAGAIN ? 0 : 3);
    }
    int status = 0;
    if (waitpid(session, &status, 0) != session) return 4;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
  });
  EXPECT_TRUE(WIFEXITED(o.status)) << o.status;
  EXPECT_EQ(0, WEXITSTATUS(o.status));
}

TEST(Sandbox, DroppedProcessHoldsNoIdentityOrCapability) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop";
  int fds[2];
  ASSERT_EQ(0, channel_pair(fds));
  UniqueFd mine(fds[0]), theirs(fds[1]);
  std::string dir = EmptyDir();
  char err[256];
  ASSERT_EQ(0, PrepareEmptyDir(dir.c_str(), err)) << err;
  SandboxIdentity id{true, kNobody, kNobody, dir.c_str()};
  pid_t pid = fork();
  if (pid == 0) {
    // Only the parent may hold this end, so that its reset below makes the child's read return.
    mine.reset();
    if (DropPrivileges(id, err) != 0 || InstallFilter() != 0) _exit(100);
    char byte;
    // Waits, sandboxed, while the parent looks at it.
    (void)read(theirs.get(), &byte, 1);
    _exit(0);
  }
  theirs.reset();
  // The child is sandboxed once its filter shows.
  std::string status;
  // Polls up to 200 times 10 ms, about two seconds, until Seccomp shows mode 2, the filter mode.
  for (int i = 0; i < 200; ++i) {
    status = testing_support::ReadFile("/proc/" + std::to_string(pid) + "/status");
    if (status.find("Seccomp:\t2") != std::string::npos) break;
    usleep(10 * 1000);
  }
  for (const char* line :
       {"Uid:\t65534\t65534\t65534\t65534", "Gid:\t65534\t65534\t65534\t65534", "Groups:\t \n",
        "CapEff:\t0000000000000000", "NoNewPrivs:\t1", "Seccomp:\t2"}) {
    EXPECT_NE(std::string::npos, status.find(line)) << line << "\n" << status;
  }
  char root[256] = {};
  std::string link = "/proc/" + std::to_string(pid) + "/root";
  // readlink does not terminate its result; the zeroed buffer, one byte short, keeps a terminator.
  ASSERT_GT(readlink(link.c_str(), root, sizeof root - 1), 0);
  EXPECT_EQ(dir, root);
  mine.reset();  // the child's read ends
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(Sandbox, EmptyDirMustBeRootsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the folder";
  std::string dir = testing_support::Root() + "/empty-check";
  // Removes any folder left from an earlier run, so the next call creates it and the mode check
  // sees 0755.
  rmdir(dir.c_str());
  char err[256];
  ASSERT_EQ(0, PrepareEmptyDir(dir.c_str(), err)) << err;
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  // A folder that others may write is refused.
  ASSERT_EQ(0, chmod(dir.c_str(), 0777));
  EXPECT_EQ(-1, PrepareEmptyDir(dir.c_str(), err));
  EXPECT_NE(nullptr, strstr(err, "writable by root only")) << err;
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  // Back to 0755, but owned by nobody: still refused.
  ASSERT_EQ(0, chown(dir.c_str(), kNobody, kNobody));
  EXPECT_EQ(-1, PrepareEmptyDir(dir.c_str(), err));
  rmdir(dir.c_str());
  std::string file = dir + "-file";
  testing_support::WriteFile(file, "x");
  EXPECT_EQ(-1, PrepareEmptyDir(file.c_str(), err));
  EXPECT_NE(nullptr, strstr(err, "not a directory")) << err;
}
