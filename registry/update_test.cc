/*
 * Drives every registry update against a real registry file under a fresh test root and checks
 * what each leaves behind: the lines and their plain texts, file modes, the backup, the log, and
 * that the temporary new file is gone. Each test writes the registry itself, calls an update, then
 * reads the result back through ReadFile, SplitLines and PlainOf, or through get_manager_key via
 * Password. The inode is compared before and after wherever an update must not rewrite the file,
 * because an atomic replacement always gives the registry a new inode. Case tables rewrite the
 * registry from scratch on every iteration, so no case depends on the one before.
 */
#include "registry/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/globals.h"
#include "common/paths.h"
#include "log/log.h"
#include "registry/admin.h"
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

std::string Password(const char* manager) {
  char buf[256] = "<none>";
  get_manager_key(manager, buf, sizeof buf);
  return buf;
}

// The result of stat is ignored: a missing file yields a zero-filled struct, so mode checks fail
// with mode 0 and inode comparisons see 0.
struct stat StatOf(const char* path) {
  struct stat st {};
  stat(path, &st);
  return st;
}

// Lines of a registry, in the tests' shorthand.
std::string Rec(const char* key, const std::string& plain) { return RecordLine(key, plain) + "\n"; }

// Each test gets an emptied root, a zero umask so that only explicit modes decide permissions, and
// a log file of its own, whose text Log() returns.
class RegistryUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ResetRoot();
    // With no mask a file created without an explicit mode would be 0666.
    old_umask_ = umask(0);
    log_path_ = testing_support::Root() + "/tmp/update.log";
    testing_support::RemoveFile(log_path_);
    ASSERT_EQ(0, InitLog(log_path_.c_str()));
    // A mask of -1 lets every level through, so the trace and debug lines checked for masking
    // actually reach the log.
    log_mask = -1;
  }
  void TearDown() override {
    CloseLog(log_file);
    log_file = nullptr;
    // Puts the global log mask and the umask back, so later tests in the process start from the
    // usual settings.
    log_mask = 0x1FFF;
    umask(old_umask_);
  }
  std::string Log() const { return ReadFile(log_path_); }

  mode_t old_umask_ = 0;
  std::string log_path_;
};

}  // namespace

// The registry is created with mode 0600 although the umask is 0. The second record is appended
// after the first rather than sorted, so lines keep the order in which they were added.
TEST_F(RegistryUpdate, AddCreatesPrivateRegistryAndKeepsEarlierRecordsFirst) {
  EXPECT_EQ(0, add_manager_key("10.0.0.2", "one"));
  EXPECT_EQ(0600u, StatOf(kRegistryPath).st_mode & 07777);
  EXPECT_EQ(0, add_manager_key("10.0.0.1", "two"));
  auto lines = SplitLines(ReadFile(kRegistryPath));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("10.0.0.2:one", PlainOf(lines[0]));
  EXPECT_EQ("10.0.0.1:two", PlainOf(lines[1]));
  EXPECT_FALSE(FileExists(kRegistryNewPath));
}

// Each case checks that an add is refused only when the manager's record is among the first five
// lines, and that it compares whole names.
TEST_F(RegistryUpdate, AddWritesNothingForAManagerThatHasARecord) {
  const std::string others =
      Rec("11111111", "10.0.0.12:a") + "junk\n" + std::string(600, 'L') + "\n";
  struct Case {
    const char* label;
    std::string before;
    const char* manager;
    int result;
  } cases[] = {
      {"record on the first line", Rec("22222222", "10.0.0.1:old"), "10.0.0.1", kAddHasRecord},
      {"record after other lines", others + Rec("22222222", "10.0.0.1:old"), "10.0.0.1",
       kAddHasRecord},
      {"record with an empty password", Rec("22222222", "10.0.0.1:"), "10.0.0.1", kAddHasRecord},
      // Five lines with the manager's record: it is registered, not refused as full.
      {"record on the fifth line", others + "x\n" + Rec("22222222", "10.0.0.1:old"), "10.0.0.1",
       kAddHasRecord},
      {"record past the fifth line", others + "x\ny\n" + Rec("22222222", "10.0.0.1:old"),
       "10.0.0.1", -1},
      {"a longer name is another manager", Rec("22222222", "10.0.0.12:a"), "10.0.0.1", 0},
      {"a shorter name is another manager", Rec("22222222", "10.0.0.1:a"), "10.0.0.12", 0},
      {"an IPv6 record", Rec("22222222", "[2001:db8::1]:x:y"), "2001:db8::1", kAddHasRecord},
      {"an IPv6 record is no IPv4 one", Rec("22222222", "[::1]:a"), "0.0.0.1", 0},
      // Without brackets the name would be "" and the password ":1:a".
      {"an unbracketed IPv6 text is no record of it", Rec("22222222", "::1:a"), "::1", 0},
  };
  // The same inode after a refused add shows the registry was left in place rather than replaced
  // with identical text.
  for (const Case& c : cases) {
    ASSERT_EQ(0, WriteFile(kRegistryPath, c.before, 0600));
    ino_t inode = StatOf(kRegistryPath).st_ino;
    EXPECT_EQ(c.result, add_manager_key(c.manager, "new")) << c.label;
    if (c.result == 0) {
      EXPECT_EQ("new", Password(c.manager)) << c.label;
    } else {
      EXPECT_EQ(c.before, ReadFile(kRegistryPath)) << c.label;
      EXPECT_EQ(inode, StatOf(kRegistryPath).st_ino) << c.label;
    }
    EXPECT_FALSE(FileExists(kRegistryNewPath)) << c.label;
  }
  // The message gives the IPv6 name as the caller passed it, without the brackets the record
  // stores.
  EXPECT_NE(std::string::npos, Log().find("manager(2001:db8::1) has a record: nothing written\n"));
}

// The four lines are a record, an empty line, "abc\r\n", and a record with no LF. The add gives
// the last one its LF before appending, so the new record is line five and nothing is joined.
TEST_F(RegistryUpdate, AddJoinsNoLineAndRefusesAFullRegistry) {
  // Four lines, the last without its LF: the record becomes line five.
  std::string four =
      Rec("11111111", "10.0.0.2:b") + "\n" + "abc\r\n" + RecordLine("22222222", "10.0.0.3:c");
  ASSERT_EQ(0, WriteFile(kRegistryPath, four));
  EXPECT_EQ(0, add_manager_key("10.0.0.1", "new"));
  std::string five = ReadFile(kRegistryPath);
  EXPECT_EQ(four + "\n", five.substr(0, four.size() + 1));
  EXPECT_EQ("new", Password("10.0.0.1"));
  EXPECT_EQ("c", Password("10.0.0.3"));

  EXPECT_EQ(-1, add_manager_key("10.0.0.9", "late"));
  EXPECT_EQ(five, ReadFile(kRegistryPath));
  EXPECT_FALSE(FileExists(kRegistryNewPath));

  // The same for a last line too long for the readers.
  std::string overlong(600, 'A');
  ASSERT_EQ(0, WriteFile(kRegistryPath, overlong));
  EXPECT_EQ(0, add_manager_key("10.0.0.1", "new"));
  EXPECT_EQ(overlong + "\n", ReadFile(kRegistryPath).substr(0, overlong.size() + 1));
  EXPECT_EQ("new", Password("10.0.0.1"));
}

TEST_F(RegistryUpdate, PlainTextLimitIs254Bytes) {
  std::string fits(254 - 9, 'x'), too_long(255 - 9, 'y');  // "10.0.0.1:" is 9 bytes
  EXPECT_EQ(-1, add_manager_key("10.0.0.1", too_long.c_str()));
  // The record is formed before any file step, so a refused password does not even create an empty
  // registry.
  EXPECT_FALSE(FileExists(kRegistryPath));
  EXPECT_EQ(0, add_manager_key("10.0.0.1", fits.c_str()));
  EXPECT_EQ(fits, Password("10.0.0.1"));  // the longest record is read whole
  EXPECT_EQ(-1, chg_manager_key("10.0.0.1", too_long.c_str()));
  EXPECT_EQ(fits, Password("10.0.0.1"));
}

TEST_F(RegistryUpdate, ChangeRekeysTheFirstFiveRecordsAndKeepsOtherLines) {
  std::vector<std::string> before = {Rec("10101010", "10.0.0.1:old"),
                                     Rec("20202020", "10.0.0.12:other"),
                                     Rec("30303030", "10.0.0.1:old2"),
                                     "short\r\n",
                                     Rec("40404040", "10.0.0.5:e"),
                                     RecordLine("50505050", "10.0.0.1:sixth") + "\r\n",
                                     "seventh without end"};
  std::string text;
  for (const auto& l : before) text += l;
  ASSERT_EQ(0, WriteFile(kRegistryPath, text, 0644));
  ASSERT_EQ(0, chg_manager_key("10.0.0.1", "n:e w"));
  auto after = SplitLines(ReadFile(kRegistryPath));
  ASSERT_EQ(before.size(), after.size());
  char key[9];
  // This assumes make_session_key returns, within one process, the same key the change used, so
  // the test can predict the key halves of each rewritten line.
  make_session_key(key);
  // Every record among the first five now carries the key drawn in this
  // process; the manager's hold the new password, the others their text.
  const char* plains[] = {"10.0.0.1:n:e w", "10.0.0.12:other", "10.0.0.1:n:e w", nullptr,
                          "10.0.0.5:e"};
  // Index 3 is skipped because "short\r\n" is no record and keeps its CR; the records of other
  // managers get the new key too.
  for (std::size_t i : {0u, 1u, 2u, 4u}) {
    EXPECT_EQ(plains[i], PlainOf(after[i])) << "line " << i + 1;
    EXPECT_EQ(std::string(key, 4), after[i].substr(0, 4)) << "line " << i + 1;
    EXPECT_EQ(std::string(key + 4, 4) + "\n", after[i].substr(after[i].size() - 5));
  }
  for (std::size_t i : {3u, 5u, 6u}) EXPECT_EQ(before[i], after[i]) << "line " << i + 1;
  EXPECT_EQ("n:e w", Password("10.0.0.1"));
  EXPECT_EQ("other", Password("10.0.0.12"));
  // The registry was written with mode 0644; the replacement is created with its own mode 0600.
  EXPECT_EQ(0600u, StatOf(kRegistryPath).st_mode & 07777);
  EXPECT_FALSE(FileExists(kRegistryNewPath));
}

// Five lines come ahead of the manager's only record, which is line six, so no record matches and
// the registry keeps both its text and its inode.
TEST_F(RegistryUpdate, ChangeWithoutRecordRewritesNothing) {
  ASSERT_EQ(0, WriteFile(kRegistryPath, Rec("10101010", "10.0.0.12:x") + "a\n" + "b\n" + "c\n" +
                                            "d\n" + Rec("20202020", "10.0.0.1:sixth")));
  std::string text = ReadFile(kRegistryPath);
  ino_t inode = StatOf(kRegistryPath).st_ino;
  EXPECT_EQ(-1, chg_manager_key("10.0.0.1", "new"));
  EXPECT_EQ(text, ReadFile(kRegistryPath));
  EXPECT_EQ(inode, StatOf(kRegistryPath).st_ino);
  EXPECT_FALSE(FileExists(kRegistryNewPath));

  // With no registry a change fails, logs the open error with errno 2, and creates neither the
  // registry nor the new file.
  testing_support::RemoveFile(kRegistryPath);
  EXPECT_EQ(-1, chg_manager_key("10.0.0.1", "new"));
  EXPECT_FALSE(FileExists(kRegistryPath));
  EXPECT_FALSE(FileExists(kRegistryNewPath));
  EXPECT_NE(std::string::npos, Log().find(std::string("Could not open manager file.(") +
                                          kRegistryPath + ") errno=2\n"));
}

TEST_F(RegistryUpdate, RemovalKeepsBackupAndEveryOtherLine) {
  std::vector<std::string> before = {Rec("10101010", "10.0.0.12:pw"),
                                     RecordLine("20202020", "10.0.0.1:pw") + "\r\n",
                                     RecordLine("30303030", "10.0.0.3:c") + "\r\n",
                                     "\n",
                                     Rec("40404040", "10.0.0.1:pw"),
                                     RecordLine("50505050", "10.0.0.1:pw") + "\r\n",
                                     "tail"};
  std::string text;
  for (const auto& l : before) text += l;
  ASSERT_EQ(0, WriteFile(kRegistryPath, text, 0644));
  EXPECT_EQ(0, del_manager_key("10.0.0.1", "pw"));
  // Both records among the first five go; the examined line that stays
  // loses its CR; the sixth and seventh lines are kept as they were.
  std::string expected =
      before[0] + RecordLine("30303030", "10.0.0.3:c") + "\n" + before[3] + before[5] + before[6];
  EXPECT_EQ(expected, ReadFile(kRegistryPath));
  // The backup is the registry's text before the removal, created with mode 0600 even though the
  // registry had 0644.
  EXPECT_EQ(text, ReadFile(kRegistryBackupPath));
  EXPECT_EQ(0600u, StatOf(kRegistryPath).st_mode & 07777);
  EXPECT_EQ(0600u, StatOf(kRegistryBackupPath).st_mode & 07777);
  EXPECT_FALSE(FileExists(kRegistryNewPath));
  EXPECT_EQ("pw", Password("10.0.0.12"));

  // The next removal replaces the backup with the registry as it now stands.
  EXPECT_EQ(0, del_manager_key("10.0.0.12", "pw"));
  EXPECT_EQ(expected, ReadFile(kRegistryBackupPath));
}

TEST_F(RegistryUpdate, RemovalNeedsTheWholePassword) {
  std::string text = Rec("10101010", "10.0.0.1:secret") + Rec("20202020", "10.0.0.2:");
  struct Case {
    const char* manager;
    const char* password;
    int result;
  } cases[] = {{"10.0.0.1", "secre", 1}, {"10.0.0.1", "", 1},      {"10.0.0.1", "secret!", 1},
               {"10.0.0.2", "x", 1},     {"10.0.0.", "secret", 1}, {"10.0.0.2", "", 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, WriteFile(kRegistryPath, text));
    EXPECT_EQ(c.result, del_manager_key(c.manager, c.password)) << c.manager << " " << c.password;
    // Only failures are checked for unchanged text; a successful case leaves one line fewer.
    if (c.result == 1) {
      EXPECT_EQ(text, ReadFile(kRegistryPath)) << c.password;
    }
  }
  EXPECT_NE(std::string::npos, Log().find("password not match\n"));
}

// The first removal rewrites the CRLF line with LF only, so `after` differs from `text`, and the
// backup holds `text`.
TEST_F(RegistryUpdate, RemovalThatRemovesNothingKeepsRegistryAndBackup) {
  std::string text = Rec("10101010", "10.0.0.1:pw") + RecordLine("20202020", "10.0.0.2:pw") +
                     "\r\n" + Rec("30303030", "10.0.0.3:pw");
  ASSERT_EQ(0, WriteFile(kRegistryPath, text, 0644));
  ASSERT_EQ(0, del_manager_key("10.0.0.3", "pw"));
  std::string after = ReadFile(kRegistryPath);
  ASSERT_EQ(text, ReadFile(kRegistryBackupPath));
  ino_t inode = StatOf(kRegistryPath).st_ino;
  // Wrong passwords, an unknown manager: the last real removal's backup
  // survives them all, and the registry is not even rewritten.
  EXPECT_EQ(1, del_manager_key("10.0.0.1", "wrong"));
  EXPECT_EQ(1, del_manager_key("10.0.0.1", "wrong"));
  EXPECT_EQ(1, del_manager_key("10.0.0.9", "pw"));
  // remove_manager_records returns 0 for an unknown name and, like the failed removals before it,
  // rewrites nothing.
  EXPECT_EQ(0, remove_manager_records("10.0.0.9"));
  EXPECT_EQ(after, ReadFile(kRegistryPath));
  EXPECT_EQ(inode, StatOf(kRegistryPath).st_ino);
  EXPECT_EQ(text, ReadFile(kRegistryBackupPath));
  EXPECT_FALSE(FileExists(kRegistryNewPath));
}

TEST_F(RegistryUpdate, RemovingAllRecordsIgnoresPasswordsAndKeepsBackup) {
  std::string text = Rec("10101010", "10.0.0.1:one") + Rec("20202020", "10.0.0.2:pw") +
                     Rec("30303030", "10.0.0.1:two") + Rec("40404040", "10.0.0.10:pw") +
                     Rec("50505050", "10.0.0.1:three") + Rec("60606060", "10.0.0.1:sixth");
  ASSERT_EQ(0, WriteFile(kRegistryPath, text));
  // Three records among the first five; the sixth line is never examined.
  EXPECT_EQ(3, remove_manager_records("10.0.0.1"));
  EXPECT_EQ(Rec("20202020", "10.0.0.2:pw") + Rec("40404040", "10.0.0.10:pw") +
                Rec("60606060", "10.0.0.1:sixth"),
            ReadFile(kRegistryPath));
  EXPECT_EQ(text, ReadFile(kRegistryBackupPath));
  EXPECT_EQ(0600u, StatOf(kRegistryBackupPath).st_mode & 07777);
  EXPECT_EQ("pw", Password("10.0.0.10"));
  testing_support::RemoveFile(kRegistryPath);
  // Without a registry the removal fails with -1 and the earlier backup keeps its text.
  EXPECT_EQ(-1, remove_manager_records("10.0.0.1"));
  EXPECT_EQ(text, ReadFile(kRegistryBackupPath));
}

// A removal with no registry returns 1. The failure is logged against the backup step with errno
// 2, and no file of any of the three is left.
TEST_F(RegistryUpdate, RemovalWithoutRegistryCreatesNothing) {
  EXPECT_EQ(1, del_manager_key("10.0.0.1", "pw"));
  EXPECT_FALSE(FileExists(kRegistryPath));
  EXPECT_FALSE(FileExists(kRegistryBackupPath));
  EXPECT_FALSE(FileExists(kRegistryNewPath));
  EXPECT_NE(std::string::npos, Log().find(std::string("Could not create manager backup file.(") +
                                          kRegistryBackupPath + ") errno=2\n"));
}

TEST_F(RegistryUpdate, LogShowsNamesButNeverPasswordsOrRecords) {
  ASSERT_EQ(0, WriteFile(kRegistryPath, Rec("10101010", "10.0.0.12:Other-Secret")));
  ASSERT_EQ(0, add_manager_key("10.0.0.1", "First-Secret"));
  ASSERT_EQ(0, chg_manager_key("10.0.0.1", "Second-Secret"));
  ASSERT_EQ(1, del_manager_key("10.0.0.1", "Wrong-Secret"));
  // The text is captured before the successful removal, so it holds the enciphered records of both
  // secrets the log must not show.
  std::string registry = ReadFile(kRegistryPath) + ReadFile(kRegistryBackupPath);
  ASSERT_EQ(0, del_manager_key("10.0.0.1", "Second-Secret"));
  std::string log = Log();
  for (const char* word : {"Secret", "Wrong"}) EXPECT_EQ(std::string::npos, log.find(word)) << log;
  for (const auto& line : SplitLines(registry)) {
    // Each line without its four-byte leading key half and its four key bytes plus LF at the end
    // is the enciphered text, which must not appear in the log.
    std::string code = line.substr(4, line.size() - 9);
    EXPECT_EQ(std::string::npos, log.find(code)) << "record text in the log: " << code;
  }
  // Names appear in clear while each password or plain-text tail is replaced by "********".
  for (const char* text :
       {"chg_manager_key: manager=10.0.0.1,pass=********\n",
        "del_manager_key: manager=10.0.0.1,pass=********\n", "[DEBUG] new 10.0.0.1:********",
        "[DEBUG] old 10.0.0.12:********", "[DEBUG] decrypt:10.0.0.1:********",
        "[DEBUG] manager:********", ",code:********"}) {
    EXPECT_NE(std::string::npos, log.find(text)) << text;
  }
}

// IPv4 and IPv6 records side by side, passwords full of colons and
// brackets: every update finds its own manager's record only, and the
// listing shows every name as the manager connects with it.
TEST_F(RegistryUpdate, MixedFamiliesThroughEveryUpdateAndListing) {
  const std::vector<std::string> start = {"10.0.0.1:a:b", "[::1]:c:d", "[2001:db8::1]:]:[",
                                          "10.0.0.10:[::1]:x"};
  const std::string v6_max = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  // The longest IPv6 name is 39 bytes and is stored as "[" + name + "]:", 42 bytes, so a 212-byte
  // password makes a 254-byte plain text and 213 bytes is one too many.
  const std::string fits(212, 'p'), over(213, 'p');
  struct Case {
    const char* label;
    std::function<int()> update;
    int result;
    // These are the expected plain texts, line by line, after the update; a refused update expects
    // `start` unchanged.
    std::vector<std::string> after;  // plain texts of the registry's lines
  } cases[] = {
      {"add IPv6",
       [] { return add_manager_key("::2", "e:f"); },
       0,
       {start[0], start[1], start[2], start[3], "[::2]:e:f"}},
      {"add IPv6 with a record", [] { return add_manager_key("::1", "e"); }, kAddHasRecord, start},
      {"add IPv4 with a record", [] { return add_manager_key("10.0.0.1", "e"); }, kAddHasRecord,
       start},
      {"add the longest IPv6 name and password",
       [&] { return add_manager_key(v6_max.c_str(), fits.c_str()); },
       0,
       {start[0], start[1], start[2], start[3], "[" + v6_max + "]:" + fits}},
      {"add a password one byte too long",
       [&] { return add_manager_key(v6_max.c_str(), over.c_str()); }, -1, start},
      {"change IPv6",
       [] { return chg_manager_key("::1", "n:ew]"); },
       0,
       {start[0], "[::1]:n:ew]", start[2], start[3]}},
      {"change IPv4 beside an IPv6-like password",
       [] { return chg_manager_key("10.0.0.10", "z"); },
       0,
       {start[0], start[1], start[2], "10.0.0.10:z"}},
      {"change an IPv6 prefix of a name", [] { return chg_manager_key("2001:db8::", "z"); }, -1,
       start},
      {"remove IPv6 with its password",
       [] { return del_manager_key("2001:db8::1", "]:["); },
       0,
       {start[0], start[1], start[3]}},
      {"remove IPv6 with part of its password", [] { return del_manager_key("::1", "c"); }, 1,
       start},
      {"remove IPv4 with its password",
       [] { return del_manager_key("10.0.0.1", "a:b"); },
       0,
       {start[1], start[2], start[3]}},
      {"remove every IPv6 record of one name",
       [] { return remove_manager_records("::1"); },
       1,
       {start[0], start[2], start[3]}},
      {"remove an IPv4 name that is no IPv6 one", [] { return remove_manager_records("0.0.0.1"); },
       0, start},
      {"enroll changes IPv6",
       [] { return enroll_manager("::1", "q"); },
       1,
       {start[0], "[::1]:q", start[2], start[3]}},
      {"enroll adds IPv6",
       [] { return enroll_manager("fe80::2", "q:]"); },
       0,
       {start[0], start[1], start[2], start[3], "[fe80::2]:q:]"}},
      {"enroll refuses what would not fit",
       [&] { return enroll_manager(v6_max.c_str(), over.c_str()); }, kEnrollTooLong, start},
  };
  // Every case starts again from the four start records under the fixed key 12345678.
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& plain : start) text += Rec("12345678", plain);
    ASSERT_EQ(0, WriteFile(kRegistryPath, text, 0600));
    EXPECT_EQ(c.result, c.update()) << c.label;
    std::vector<std::string> plains;
    std::string names;
    for (const std::string& line : SplitLines(ReadFile(kRegistryPath))) {
      std::string plain = PlainOf(line);
      plains.push_back(plain);
      // The name as a manager connects with it: an IPv6 one out of its brackets.
      names += plain[0] == '[' ? plain.substr(1, plain.find("]:") - 1)
                               : plain.substr(0, plain.find(':'));
      names += "\n";
    }
    EXPECT_EQ(c.after, plains) << c.label;

    char* listed = nullptr;
    std::size_t listed_size = 0;
    // The listing goes to an in-memory stream; after fclose the buffer holds its whole output, and
    // it must be freed.
    FILE* out = open_memstream(&listed, &listed_size);
    ASSERT_NE(nullptr, out);
    // list_managers returns the number of names it listed, one per registry line here, since every
    // line is a record.
    EXPECT_EQ(static_cast<int>(plains.size()), list_managers(out)) << c.label;
    fclose(out);
    EXPECT_EQ(names, std::string(listed, listed_size)) << c.label;
    free(listed);
  }

  // Lookups over the mixed registry, each name finding its own password.
  std::string text;
  for (const std::string& plain : start) text += Rec("12345678", plain);
  ASSERT_EQ(0, WriteFile(kRegistryPath, text, 0600));
  // A lookup takes the bare name: "::" and "2001:db8::" are only prefixes, "::1:c" crosses into
  // the password, and "[::1]" with its brackets matches no record.
  const std::pair<const char*, const char*> lookups[] = {
      {"10.0.0.1", "a:b"}, {"::1", "c:d"},      {"2001:db8::1", "]:["},   {"10.0.0.10", "[::1]:x"},
      {"::", "<none>"},    {"::1:c", "<none>"}, {"2001:db8::", "<none>"}, {"[::1]", "<none>"},
  };
  for (const auto& [manager, password] : lookups) EXPECT_EQ(password, Password(manager)) << manager;
}
