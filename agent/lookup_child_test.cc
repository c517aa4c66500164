/*
 * Tests RunGetent against the host's own passwd database. Collect stores each line it is handed in
 * a Seen and asks RunGetent to stop once stop_after lines are in. The cases check line contents,
 * status 2 for an absent key, and that stopping early still reaps the child.
 */
#include "agent/lookup_child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

struct Seen {
  std::vector<std::string> lines;
  std::size_t stop_after = 0;  // 0: never stop
};

int Collect(const char* line, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->lines.emplace_back(line);
  // With stop_after 1, the first line makes the size 1, which matches, so 1 is returned and
  // reading stops; with 0 the size, at least 1 after the push, never matches.
  return seen->lines.size() == seen->stop_after ? 1 : 0;
}

TEST(Getent, HandsOnEachLineWithoutItsLineEnd) {
  const char* args[] = {"passwd", "root", nullptr};
  Seen seen;
  EXPECT_EQ(0, RunGetent(args, Collect, &seen));
  ASSERT_EQ(1u, seen.lines.size());
  EXPECT_EQ(0u, seen.lines[0].find("root:")) << seen.lines[0];
  EXPECT_EQ(std::string::npos, seen.lines[0].find('\n'));
}

TEST(Getent, KeyNotFoundIsStatusTwo) {
  const char* args[] = {"passwd", "no-such-account-here", nullptr};
  Seen seen;
  EXPECT_EQ(2, RunGetent(args, Collect, &seen));
  EXPECT_TRUE(seen.lines.empty());
}

TEST(Getent, StopsReadingWhenAskedAndLeavesNoProcess) {
  const char* args[] = {"passwd", nullptr};
  Seen all;
  ASSERT_EQ(0, RunGetent(args, Collect, &all));
  ASSERT_GE(all.lines.size(), 2u) << "needs at least two accounts";
  Seen first;
  first.stop_after = 1;
  EXPECT_EQ(0, RunGetent(args, Collect, &first));
  ASSERT_EQ(1u, first.lines.size());
  EXPECT_EQ(all.lines[0], first.lines[0]);
  // With WNOHANG, waitpid gives -1 only when the test process has no child at all, so getent was
  // reaped after the early stop.
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
}

}  // namespace
