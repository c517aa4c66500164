// Enrollment at the file level: lines around the records, the
// sixth line, lines without records, and what each leaves behind.
#include "registry/admin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/paths.h"
#include "log/log.h"
#include "registry/lookup.h"
#include "testing/test_records.h"
#include "testing/test_support.h"

using registry_testing::PlainOf;
using registry_testing::RecordLine;
using registry_testing::SplitLines;
using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

// Appends the line feed that RecordLine leaves off.
std::string Rec(const char* key, const std::string& plain) { return RecordLine(key, plain) + "\n"; }

class RegistryAdmin : public ::testing::Test {
 protected:
  // Each test starts from a fresh root, with logging silenced while enrollment runs.
  void SetUp() override {
    testing_support::ResetRoot();
    log_mask = 0;
  }
  void TearDown() override { log_mask = 0x1FFF; }
};

}  // namespace

TEST_F(RegistryAdmin, EnrollKeepsEveryOtherLineAsItWas) {
  const std::string overlong(600, 'z');
  struct Case {
    const char* label;
    std::string before;
    int result;
    // Each case expects one result from enroll_manager and the plain text of every line left
    // behind.
    std::vector<std::string> plains;  // of the lines after, "?" for no record
  } cases[] = {
      {"no registry", "", 0, {"10.0.0.9:pw"}},
      {"last line without LF",
       RecordLine("11112222", "10.0.0.1:a"),
       0,
       {"10.0.0.1:a", "10.0.0.9:pw"}},
      {"overlong and junk lines count",
       overlong + "\n" + "junk\n" + Rec("11112222", "10.0.0.1:a"),
       0,
       {"?", "?", "10.0.0.1:a", "10.0.0.9:pw"}},
      {"changed in place, sixth line kept",
       Rec("11112222", "10.0.0.1:a") + Rec("33334444", "10.0.0.9:old") + "x\nx\nx\n" +
           Rec("55556666", "10.0.0.9:sixth"),
       1,
       {"10.0.0.1:a", "10.0.0.9:pw", "?", "?", "?", "10.0.0.9:sixth"}},
      {"every record of the manager changes",
       Rec("11112222", "10.0.0.9:one") + Rec("33334444", "10.0.0.9:two"),
       1,
       {"10.0.0.9:pw", "10.0.0.9:pw"}},
      {"a longer name is another manager",
       Rec("11112222", "10.0.0.99:a"),
       0,
       {"10.0.0.99:a", "10.0.0.9:pw"}},
  };
  for (const Case& c : cases) {
    // The root is reset for every case so that no case sees the previous case's registry.
    testing_support::ResetRoot();
    if (!c.before.empty()) {
      // The "no registry" case writes nothing, so enrollment has to create the file.
      ASSERT_EQ(0, WriteFile(kRegistryPath, c.before, 0644));
    }
    EXPECT_EQ(c.result, enroll_manager("10.0.0.9", "pw")) << c.label;
    std::vector<std::string> lines = SplitLines(ReadFile(kRegistryPath));
    std::vector<std::string> plains;
    // The overlong line is marked "?" without being passed to PlainOf.
    for (const std::string& line : lines) plains.push_back(line.size() > 600 ? "?" : PlainOf(line));
    EXPECT_EQ(c.plains, plains) << c.label;
    // Lines that are no record of the manager are carried over byte for byte.
    if (c.before.find(overlong) != std::string::npos) {
      EXPECT_EQ(overlong + "\n", lines[0]);
      EXPECT_EQ("junk\n", lines[1]);
    }
    struct stat st {};
    ASSERT_EQ(0, stat(kRegistryPath, &st));
    // The file was written 0644, so this checks that enrollment leaves it 0600 whatever mode it
    // found.
    EXPECT_EQ(0600u, st.st_mode & 07777) << c.label;
    // No temporary registry may be left behind after a successful enrollment.
    EXPECT_FALSE(FileExists(kRegistryNewPath)) << c.label;
  }
}

TEST_F(RegistryAdmin, FullRegistryAndOverlongTextChangeNothing) {
  std::string five;
  for (int i = 1; i <= 5; ++i) five += Rec("11112222", "10.0.0." + std::to_string(i) + ":pw");
  ASSERT_EQ(0, WriteFile(kRegistryPath, five, 0600));
  // Five records fill the registry, so a new manager is refused.
  EXPECT_EQ(kEnrollFull, enroll_manager("10.0.0.9", "pw"));
  // A 250-byte password is refused as too long even for a manager already present, before any
  // rewrite.
  EXPECT_EQ(kEnrollTooLong, enroll_manager("10.0.0.1", std::string(250, 'x').c_str()));
  // Both refusals leave the file byte for byte as it was.
  EXPECT_EQ(five, ReadFile(kRegistryPath));
  EXPECT_FALSE(FileExists(kRegistryNewPath));
}

// The agent's -m, -p and -x over a registry of both families: names listed
// bare, each password found by its own name only, a removal taking its own
// manager's record only.
TEST_F(RegistryAdmin, MixedFamiliesThroughTheAgentsOptions) {
  const std::string log = testing_support::Root() + "/var/opt/feltwig/log/admin-mixed.log";
  auto agent = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {testing_support::BinPath("agent"), "-l", log});
    return testing_support::RunProgram(args, "", 20);
  };
  // Passwords that themselves hold colons and brackets, and bracketed IPv6 names, test how a
  // record's name is told from its password.
  const std::string text = Rec("11112222", "10.0.0.1:a:b") + Rec("33334444", "[::1]:c:]d") +
                           Rec("55556666", "[2001:db8::1]:[::1]:e") +
                           Rec("77778888", "10.0.0.10:f");
  ASSERT_EQ(0, WriteFile(kRegistryPath, text, 0600));
  // Names come out in registry order with their brackets removed.
  EXPECT_EQ("10.0.0.1\n::1\n2001:db8::1\n10.0.0.10\n", agent({"-m"}).out);
  const std::pair<const char*, const char*> passwords[] = {
      {"10.0.0.1", "a:b"}, {"::1", "c:]d"}, {"2001:db8::1", "[::1]:e"}, {"10.0.0.10", "f"},
      {"[::1]", ""},       {"::", ""},      {"2001:db8::", ""},
  };
  for (const auto& [manager, password] : passwords) {
    testing_support::RunResult r = agent({"-p", manager});
    EXPECT_EQ(0, r.status) << manager;
    EXPECT_EQ(password, r.out) << manager;
  }
  EXPECT_EQ(1, agent({"-x", "::"}).status);
  // Removing a name with no record fails with status 1 and changes nothing.
  EXPECT_EQ(text, ReadFile(kRegistryPath));
  EXPECT_EQ(0, agent({"-x", "::1"}).status);
  EXPECT_EQ("10.0.0.1\n2001:db8::1\n10.0.0.10\n", agent({"-m"}).out);
  // After the removal the backup holds the registry exactly as it was before it.
  EXPECT_EQ(text, ReadFile(kRegistryBackupPath));
}
