/*
 * Tests write_file_atomic and make_folders inside a fresh folder for each test, made by SetUp with
 * mkdtemp and removed whole by TearDown. Each test checks file contents and permission bits, and
 * uses Names to check that no temporary name is left beside the target.
 */
#include "common/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = std::string(AGENT_BIN_DIR) + "/../atomic-test.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so dir_ takes the changed string.
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    dir_ = base;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every name in the folder: a temporary file left behind shows here.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    // Entries starting with a dot are skipped, "." and ".." among them; a folder that cannot be
    // opened yields an empty list.
    while (dirent* e = d != nullptr ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    return names;
  }
  mode_t Mode(const std::string& name) {
    struct stat st {};
    stat((dir_ + "/" + name).c_str(), &st);
    // Only the permission and special bits are compared, with the file-type bits masked off; a
    // missing file reads as 0.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(AtomicFile, NewFileHasItsDataAndModeAndNoTemporaryIsLeft) {
  for (AtomicMode how : {AtomicMode::kKeepExisting, AtomicMode::kReplace}) {
    std::string name = how == AtomicMode::kReplace ? "replaced" : "kept";
    ASSERT_EQ(write_file_atomic((dir_ + "/" + name).c_str(), "one\n", 0644, how), 0);
    EXPECT_EQ(Read(name), "one\n");
    EXPECT_EQ(Mode(name), 0644u);
  }
  // Exactly "kept" and "replaced": a leftover ".tmp.PID" name would make three.
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(AtomicFile, KeepExistingNeverReplacesAndReplaceDoes) {
  std::string path = dir_ + "/f";
  ASSERT_EQ(write_file_atomic(path.c_str(), "first", 0600, AtomicMode::kKeepExisting), 0);
  errno = 0;
  // The second kKeepExisting write fails at link with EEXIST and must leave the first data and
  // mode 0600 in place.
  EXPECT_EQ(write_file_atomic(path.c_str(), "second", 0644, AtomicMode::kKeepExisting), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Read("f"), "first");
  EXPECT_EQ(Mode("f"), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"f"});

  ASSERT_EQ(write_file_atomic(path.c_str(), "third", 0640, AtomicMode::kReplace), 0);
  EXPECT_EQ(Read("f"), "third");
  EXPECT_EQ(Mode("f"), 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"f"});
}

// A temporary name left by a process that died with the same pid, even a
// symbolic link, is cleared: the link's target is never written through.
TEST_F(AtomicFile, StaleTemporaryIsClearedNotFollowed) {
  std::string path = dir_ + "/f";
  ASSERT_EQ(write_file_atomic((dir_ + "/target").c_str(), "keep", 0600, AtomicMode::kReplace), 0);
  pid_t pid = fork();
  // The child's pid names the temporary, so a symbolic link to target placed at that name must be
  // unlinked before the O_EXCL, O_NOFOLLOW open; exit 3 means the link could not be made.
  if (pid == 0) {
    std::string temp = path + ".tmp." + std::to_string(getpid());
    if (symlink((dir_ + "/target").c_str(), temp.c_str()) != 0) _exit(3);
    _exit(write_file_atomic(path.c_str(), "new", 0600, AtomicMode::kKeepExisting) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read("target"), "keep");
  EXPECT_EQ(Read("f"), "new");
  // Only "target" and "f" are left, with no temporary name.
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(AtomicFile, MissingFolderFailsWithNothingWritten) {
  std::string path = dir_ + "/missing/f";
  EXPECT_EQ(write_file_atomic(path.c_str(), "x", 0600, AtomicMode::kReplace), -1);
  // Opening the temporary in a missing folder fails with ENOENT before anything is created.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(Names().empty());
}

TEST_F(AtomicFile, MakeFoldersMakesEveryMissingPartWithItsMode) {
  ASSERT_EQ(mkdir((dir_ + "/old").c_str(), 0755), 0);
  // The trailing slashes are stripped before the walk, so a and b are made 0700 while the existing
  // old keeps 0755.
  ASSERT_EQ(make_folders((dir_ + "/old/a/b//").c_str(), 0700), 0);
  EXPECT_EQ(Mode("old"), 0755u);
  EXPECT_EQ(Mode("old/a"), 0700u);
  EXPECT_EQ(Mode("old/a/b"), 0700u);
  // Again: nothing to do.
  EXPECT_EQ(make_folders((dir_ + "/old/a/b").c_str(), 0700), 0);
  ASSERT_EQ(write_file_atomic((dir_ + "/file").c_str(), "", 0600, AtomicMode::kReplace), 0);
  // The prefix walk reaches "file", which exists but is no folder, and stops with ENOTDIR.
  EXPECT_EQ(make_folders((dir_ + "/file/sub").c_str(), 0700), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
