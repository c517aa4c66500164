/*
 * Checks get_manager_key and the agent's -p option against registries written at kRegistryPath. It
 * covers which of the first five lines can match, how overlong and longest lines are read, when a
 * password fits the caller's buffer, and that each lookup resets the mode. It also checks that a
 * missing registry is logged but not created.
 */
#include "registry/lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/globals.h"
#include "common/paths.h"
#include "log/log.h"
#include "testing/test_records.h"
#include "testing/test_support.h"

using registry_testing::RecordLine;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

struct Lookup {
  int result;
  std::string password;
};

// Fills all but the last byte with '#', so an untouched buffer reads back as size - 1 of them: a
// lookup that finds nothing must leave the caller's buffer as it was.
Lookup Find(const char* manager, std::size_t size = 256) {
  std::vector<char> buf(size, '#');
  buf[size - 1] = '\0';
  int r = get_manager_key(manager, buf.data(), size);
  return {r, buf.data()};
}

class RegistryLookup : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::ResetRoot(); }
};

mode_t ModeOf(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(RegistryLookup, MatchesWholeNameAmongTheFirstFiveLines) {
  // Each record under its own key; a short line counts as one of the five.
  std::string text = RecordLine("11112222", "10.0.0.12:twelve") + "\n" +
                     RecordLine("33334444", "10.0.0.2:a:b:c") + "\n" +
                     RecordLine("55556666", "10.0.0.3:") + "\n" + "abc\n" +
                     RecordLine("77778888", "10.0.0.5:five") + "\n" +
                     RecordLine("12345678", "10.0.0.6:six") + "\n";
  ASSERT_EQ(0, WriteFile(kRegistryPath, text, 0600));
  struct Case {
    const char* manager;
    int result;
    const char* password;
  } cases[] = {
      {"10.0.0.1", 0, "#"},     {"10.0.0.12", 1, "twelve"},
      {"10.0.0.2", 1, "a:b:c"}, {"10.0.0.3", 1, ""},
      {"10.0.0.5", 1, "five"},  {"10.0.0.6", 0, "#"},
      {"10.0.0.", 0, "#"},      {"", 0, "#"},
  };
  for (const auto& c : cases) {
    Lookup got = Find(c.manager);
    EXPECT_EQ(c.result, got.result) << c.manager;
    if (c.result == 0) {
      EXPECT_EQ(std::string(255, '#'), got.password) << "buffer changed for " << c.manager;
    } else {
      EXPECT_EQ(c.password, got.password) << c.manager;
    }
  }
}

TEST_F(RegistryLookup, FirstOfTwoRecordsWins) {
  ASSERT_EQ(0, WriteFile(kRegistryPath, RecordLine("10203040", "10.0.0.1:first") + "\n" +
                                            RecordLine("50607080", "10.0.0.1:second") + "\n"));
  // The lookup returns on its first match, so the later record for the same name is never reached.
  EXPECT_EQ("first", Find("10.0.0.1").password);
}

TEST_F(RegistryLookup, LineEndsReadAlike) {
  for (const char* end : {"\n", "\r\n", "", "\r\r\n"}) {
    ASSERT_EQ(0, WriteFile(kRegistryPath, RecordLine("98765432", "10.0.0.9:x") + "\r\n" +
                                              RecordLine("13572468", "10.0.0.1:pw") + end));
    Lookup got = Find("10.0.0.1");
    EXPECT_EQ(1, got.result) << "line end " << testing::PrintToString(end);
    EXPECT_EQ("pw", got.password);
  }
}

TEST_F(RegistryLookup, OverlongLineCountsOnceAndMatchesNothing) {
  // A record too long for the readers, of the very manager looked up: a
  // reader that split it would either match a piece or count it as several.
  std::string longest = RecordLine("24682468", "10.0.0.1:" + std::string(500, 'L'));
  ASSERT_GT(longest.size(), 700u);
  std::string text = longest + "\n\n" + RecordLine("11223344", "10.0.0.3:c") + "\n" +
                     RecordLine("55667788", "10.0.0.4:d") + "\n" +
                     RecordLine("99887766", "10.0.0.5:e") + "\n" +
                     RecordLine("44332211", "10.0.0.6:f") + "\n";
  ASSERT_EQ(0, WriteFile(kRegistryPath, text));
  EXPECT_EQ(0, Find("10.0.0.1").result);
  EXPECT_EQ("e", Find("10.0.0.5").password);
  EXPECT_EQ(0, Find("10.0.0.6").result);
}

// The longest lines a reader takes whole: 509 characters (167 symbol
// groups between the key's digits) and 510 (one symbol more, ignored as a
// broken last group). Their 334 bytes of plain text fill the record's
// plain area to its last byte (the sanitizer build checks the bound).
TEST_F(RegistryLookup, LongestLinesAreRecords) {
  std::string password(334 - 9, 'w');  // "10.0.0.1:" and the password: 334 bytes
  std::string line = RecordLine("13571357", "10.0.0.1:" + password);
  ASSERT_EQ(509u, line.size());
  for (const std::string& text : {line, line.substr(0, 505) + "A" + line.substr(505)}) {
    SCOPED_TRACE(text.size());
    ASSERT_EQ(0, WriteFile(kRegistryPath, text + "\n"));
    // 512 bytes, because the 325-character password needs 326 with its terminator, more than
    // Find's default of 256, and a password that does not fit is no match.
    EXPECT_EQ(password, Find("10.0.0.1", 512).password);
  }
}

TEST_F(RegistryLookup, PasswordThatDoesNotFitIsNoMatch) {
  std::string pw127(127, 'p'), pw128(128, 'q');
  ASSERT_EQ(0, WriteFile(kRegistryPath, RecordLine("12121212", "10.0.0.1:" + pw127) + "\n" +
                                            RecordLine("34343434", "10.0.0.2:" + pw128) + "\n"));
  // 127 characters plus the terminator fill a 128-byte buffer exactly; 128 characters need 129, so
  // at 128 the lookup fails and the buffer keeps its 127 '#'.
  EXPECT_EQ(pw127, Find("10.0.0.1", 128).password);
  EXPECT_EQ(0, Find("10.0.0.2", 128).result);
  EXPECT_EQ(std::string(127, '#'), Find("10.0.0.2", 128).password);
  EXPECT_EQ(pw128, Find("10.0.0.2", 129).password);
}

TEST_F(RegistryLookup, SetsModeAfterEveryOpen) {
  ASSERT_EQ(0, WriteFile(kRegistryPath, RecordLine("12345678", "10.0.0.1:pw") + "\n", 0644));
  EXPECT_EQ(1, Find("10.0.0.1").result);
  EXPECT_EQ(0600u, ModeOf(kRegistryPath));
  ASSERT_EQ(0, chmod(kRegistryPath, 0666));
  EXPECT_EQ(0, Find("10.0.0.7").result);
  EXPECT_EQ(0600u, ModeOf(kRegistryPath));
}

TEST_F(RegistryLookup, MissingRegistryIsLoggedAndNotCreated) {
  std::string log_path = testing_support::Root() + "/tmp/lookup.log";
  testing_support::RemoveFile(log_path);
  ASSERT_EQ(0, InitLog(log_path.c_str()));
  EXPECT_EQ(0, Find("10.0.0.1").result);
  CloseLog(log_file);
  log_file = nullptr;
  // errno 2 is ENOENT; the lookup only opens for reading, so afterwards the registry must still
  // not exist.
  EXPECT_NE(std::string::npos,
            ReadFile(log_path).find(std::string("Could not open manager file.(") + kRegistryPath +
                                    ") errno=2\n"));
  EXPECT_FALSE(testing_support::FileExists(kRegistryPath));
}

TEST_F(RegistryLookup, OptionPPrintsExactlyThePassword) {
  ASSERT_EQ(0, WriteFile(kRegistryPath,
                         RecordLine("11112222", "10.0.0.1:s3:cr et") + "\n" +
                             RecordLine("33334444", "10.0.0.2:" + std::string(128, 'x')) + "\n"));
  struct Case {
    const char* manager;
    const char* out;
  } cases[] = {{"10.0.0.1", "s3:cr et"}, {"10.0.0.9", ""}, {"10.0.0.2", ""}};
  for (const auto& c : cases) {
    auto r = testing_support::RunProgram({testing_support::BinPath("agent"), "-p", c.manager});
    EXPECT_EQ(0, r.status) << c.manager;
    EXPECT_EQ(c.out, r.out) << c.manager;
  }
}
