// Managers administered on the host (-m, -e, -x) and closed registration,
// through the real agent program, beside managers registering over the
// network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "registry/lookup.h"
#include "registry/record.h"
#include "testing/manager.h"
#include "testing/test_support.h"

namespace ts = testing_support;
using testing_support::Manager;

namespace {

// Every run of Agent passes this log with -l, so all the tests here share one file; the tests that
// read it remove it first, so they see only their own records.
const std::string kLog = testing_support::Root() + "/var/opt/feltwig/log/admin-test.log";

// A fresh root, also after a run that left a directory in the registry's place.
void Reset() {
  // rmdir succeeds only on an empty directory, such as the one the "<dir>" cases leave in the
  // registry's place; on a regular registry file it fails and nothing changes, and the result is
  // ignored.
  rmdir(kRegistryPath);
  ts::ResetRoot();
}

// Runs the real agent program with the test's options after "-l kLog" and feeds `input` to its
// standard input. The tests rely on this order: an administrative option is reached before any
// option that follows it.
ts::RunResult Agent(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {ts::BinPath("agent"), "-l", kLog};
  argv.insert(argv.end(), args.begin(), args.end());
  return ts::RunProgram(argv, input, 20);
}

std::string Password(const char* manager) {
  char password[256] = "<none>";
  return get_manager_key(manager, password, sizeof password) == 1 ? password : "<none>";
}

// Builds one registry line with make_record, and fails the current test if it produces nothing.
// The tests use it to write registries by hand, including names and passwords that -e would
// refuse.
std::string Record(const std::string& manager, const std::string& password) {
  char out[kRecordSize];
  EXPECT_GT(make_record(manager.c_str(), password.c_str(), out), 0);
  return out;
}

}  // namespace

TEST(LocalAdmin, EnrollListChangeAndRemove) {
  Reset();
  ts::RunResult r = Agent({"-m"});
  EXPECT_EQ(0, r.status);
  // With no registry, -m succeeds, prints nothing and creates no file.
  EXPECT_EQ("", r.out);  // no registry yet
  EXPECT_FALSE(ts::FileExists(kRegistryPath));

  // Only the first line of input is read ("second line" is dropped). A CR before the LF is
  // stripped, and end of input also ends a line, as the next two runs show.
  EXPECT_EQ(0, Agent({"-e", "127.0.0.2"}, "first\nsecond line\n").status);
  EXPECT_EQ(0, Agent({"-e", "127.0.0.3"}, "dos\r\n").status);
  EXPECT_EQ(0, Agent({"-e", "10.20.30.40"}, "no line end").status);
  EXPECT_EQ("first", Password("127.0.0.2"));
  EXPECT_EQ("dos", Password("127.0.0.3"));
  EXPECT_EQ("no line end", Password("10.20.30.40"));
  struct stat st;
  ASSERT_EQ(0, stat(kRegistryPath, &st));
  // The registry's permission bits must be exactly 0600, with no other bits set.
  EXPECT_EQ(0600u, st.st_mode & 07777);

  r = Agent({"-m"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("127.0.0.2\n127.0.0.3\n10.20.30.40\n", r.out);

  // Enrolling again changes the password in place: same order, no new line.
  EXPECT_EQ(0, Agent({"-e", "127.0.0.2"}, "changed\n").status);
  EXPECT_EQ("changed", Password("127.0.0.2"));
  EXPECT_EQ("127.0.0.2\n127.0.0.3\n10.20.30.40\n", Agent({"-m"}).out);

  // Taken before the removal, so the backup that -x leaves can be compared with the registry as it
  // was.
  std::string before = ts::ReadFile(kRegistryPath);
  r = Agent({"-x", "127.0.0.2"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("127.0.0.3\n10.20.30.40\n", Agent({"-m"}).out);
  EXPECT_EQ(before, ts::ReadFile(kRegistryBackupPath));
  EXPECT_EQ("<none>", Password("127.0.0.2"));

  std::string after = ts::ReadFile(kRegistryPath);
  // Removing a manager that has no record exits 1, and neither the registry nor its backup is
  // rewritten.
  r = Agent({"-x", "127.0.0.2"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(after, ts::ReadFile(kRegistryPath));
  EXPECT_EQ(before, ts::ReadFile(kRegistryBackupPath));  // nothing removed, nothing rewritten
}

TEST(LocalAdmin, ListShowsNamesOfTheFirstFiveLinesOnly) {
  Reset();
  std::string text = Record("127.0.0.2", "secret-a") + "not a record\n" +
                     Record("127.0.0.2", "again") + Record("ctl\x01name", "p") +
                     Record("127.0.0.4", "secret-b") + Record("127.0.0.9", "sixth");
  ASSERT_EQ(0, ts::WriteFile(kRegistryPath, text, 0600));
  ts::RunResult r = Agent({"-m"});
  EXPECT_EQ(0, r.status);
  // The control byte in a name is printed as the escape \x01, and no password is ever printed.
  EXPECT_EQ("127.0.0.2\n127.0.0.2\nctl\\x01name\n127.0.0.4\n", r.out);
  EXPECT_EQ(std::string::npos, r.out.find("secret"));

  // -x removes every record of the manager, whatever its password.
  EXPECT_EQ(0, Agent({"-x", "127.0.0.2"}).status);
  EXPECT_EQ("ctl\\x01name\n127.0.0.4\n127.0.0.9\n", Agent({"-m"}).out);
  EXPECT_NE(std::string::npos, ts::ReadFile(kRegistryPath).find("not a record\n"));
}

TEST(LocalAdmin, EnrollFailuresChangeNothing) {
  std::string five;
  for (int i = 2; i <= 6; ++i) five += Record("127.0.0." + std::to_string(i), "pw");
  struct Case {
    const char* label;
    std::string registry;  // "" none; "<dir>" a directory in its place
    std::string manager;
    std::string input;
    std::string message;
  } cases[] = {
      {"not an address", "", "127.1", "pw\n", "not an IPv4 or IPv6 address: '127.1'"},
      {"a name", "", "manager", "pw\n", "not an IPv4 or IPv6 address"},
      {"a network", "", "127.0.0.0/8", "pw\n", "not an IPv4 or IPv6 address"},
      {"an IPv6 network", "", "2001:db8::/32", "pw\n", "not an IPv4 or IPv6 address"},
      {"a zone", "", "fe80::1%lo", "pw\n", "not an IPv4 or IPv6 address: 'fe80::1%lo'"},
      {"brackets", "", "[::1]", "pw\n", "not an IPv4 or IPv6 address"},
      {"control bytes", "", "\x1b[2J", "pw\n", "not an IPv4 or IPv6 address: '\\x1b[2J'"},
      {"empty input", "", "127.0.0.2", "", "empty password"},
      {"empty line", "", "127.0.0.2", "\nsecond\n", "empty password"},
      {"leading space", "", "127.0.0.2", " pw\n", "refused: it begins or ends with a blank"},
      {"trailing space", "", "127.0.0.2", "pw \n", "refused: it begins or ends with a blank"},
      {"trailing tab", "", "127.0.0.2", "pw\t\n", "refused: it begins or ends with a blank"},
      {"a control byte", "", "127.0.0.2", "p\x1b[2Jw\n", "refused: it holds a control byte"},
      {"DEL", "", "127.0.0.2", "pw\x7f\n", "refused: it holds a control byte"},
      {"too long", "", "127.0.0.2", std::string(300, 'x') + "\n", "password too long"},
      {"one byte over the record", "", "127.0.0.2", std::string(245, 'x') + "\n",
       "password too long (244 bytes at most for manager 127.0.0.2)"},
      {"one byte over an IPv6 record", "", "2001:db8::1", std::string(241, 'x') + "\n",
       "password too long (240 bytes at most for manager 2001:db8::1)"},
      {"full", five, "127.0.0.7", "pw\n", "full"},
      {"unreadable", "<dir>", "127.0.0.2", "pw\n", "could not update"},
  };
  for (const Case& c : cases) {
    Reset();
    // A directory in the registry's place makes reading and updating fail. Its contents cannot be
    // compared, so the check at the registry comparison below skips this case.
    if (c.registry == "<dir>") {
      ASSERT_EQ(0, ts::MakeDirs(kRegistryPath));
    } else if (!c.registry.empty()) {
      ASSERT_EQ(0, ts::WriteFile(kRegistryPath, c.registry, 0600));
    }
    ts::RunResult r = Agent({"-e", c.manager}, c.input);
    EXPECT_EQ(1, r.status) << c.label;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.label << ": " << r.err;
    if (c.registry != "<dir>") {
      EXPECT_EQ(c.registry, ts::ReadFile(kRegistryPath)) << c.label;
    }
    EXPECT_FALSE(ts::FileExists(kRegistryNewPath)) << c.label;
  }
  // "127.0.0.2:" and 244 bytes fill a record exactly.
  Reset();
  EXPECT_EQ(0, Agent({"-e", "127.0.0.2"}, std::string(244, 'x') + "\n").status);
  EXPECT_EQ(std::string(244, 'x'), Password("127.0.0.2"));
  // A full registry still takes a new password for a manager it holds.
  Reset();
  ASSERT_EQ(0, ts::WriteFile(kRegistryPath, five, 0600));
  EXPECT_EQ(0, Agent({"-e", "127.0.0.6"}, "new\n").status);
  EXPECT_EQ("new", Password("127.0.0.6"));
  EXPECT_EQ("pw", Password("127.0.0.5"));
  // And an unreadable registry fails -m as well.
  Reset();
  ASSERT_EQ(0, ts::MakeDirs(kRegistryPath));
  EXPECT_EQ(1, Agent({"-m"}).status);
  // This removes the directory left by the last step, so later tests start clean.
  Reset();
}

TEST(LocalAdmin, AddressesOfBothFamiliesAreNamedAsTheirSessionsAre) {
  Reset();
  // Each step: the options, standard input, and what -e, -x or -p print.
  struct Step {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
  } steps[] = {
      {{"-e", "0:0::1"}, "v6:pw:with:colons\n", 0, "manager ::1 enrolled\n", ""},
      {{"-e", "2001:DB8:0:0::A"}, "second\n", 0, "manager 2001:db8::a enrolled\n", ""},
      // An IPv4-mapped address is its IPv4 manager.
      {{"-e", "::ffff:127.0.0.2"}, "four\n", 0, "manager 127.0.0.2 enrolled\n", ""},
      {{"-e", "0000:0000::0001"}, "changed:pw\n", 0, "manager ::1: password changed\n", ""},
      {{"-p", "::1"}, "", 0, "changed:pw", ""},
      {{"-p", "0:0:0:0:0:0:0:1"}, "", 0, "changed:pw", ""},
      {{"-p", "::ffff:7f00:2"}, "", 0, "four", ""},
      {{"-p", "::2"}, "", 0, "", ""},
      {{"-p", "not-an-address"}, "", 0, "", ""},
      {{"-x", "2001:db8::0:a"}, "", 0, "manager 2001:db8::a removed (1 record)\n", ""},
      {{"-x", "2001:db8::a"}, "", 1, "", "agent: no record of manager '2001:db8::a'\n"},
      {{"-x", "not-an-address"}, "", 1, "", "agent: no record of manager 'not-an-address'\n"},
      {{"-e", "fe80::1%lo"}, "pw\n", 1, "", "agent: not an IPv4 or IPv6 address: 'fe80::1%lo'\n"},
  };
  for (const Step& s : steps) {
    std::string label = s.args[0] + " " + s.args[1];
    ts::RunResult r = Agent(s.args, s.input);
    EXPECT_EQ(s.status, r.status) << label << ": " << r.err;
    EXPECT_EQ(s.out, r.out) << label;
    EXPECT_EQ(s.err, r.err) << label;
  }
  // Stored under the names sessions look up.
  EXPECT_EQ("changed:pw", Password("::1"));
  EXPECT_EQ("four", Password("127.0.0.2"));
  EXPECT_EQ("<none>", Password("2001:db8::a"));
}

// A record written before the password rule, or by hand, is shown escaped:
// -p never hands a terminal its control sequences.
TEST(LocalAdmin, PrintedPasswordsAreEscapedAndTheChangesRecorded) {
  Reset();
  // The log is removed so that the checks below see only this test's records.
  ts::RemoveFile(kLog);
  ASSERT_EQ(0,
            ts::WriteFile(kRegistryPath,
                          Record("127.0.0.2", "ok") + Record("127.0.0.3", "a\x1b[2Jb\xe2\x80\xaeZ"),
                          0600));
  EXPECT_EQ("ok", Agent({"-p", "127.0.0.2"}).out);
  // Control bytes and bytes outside ASCII in a stored password are printed as \x escapes.
  EXPECT_EQ("a\\x1b[2Jb\\xe2\\x80\\xaeZ", Agent({"-p", "127.0.0.3"}).out);
  // Who changed what, in the agent's log; a failed change leaves no record.
  EXPECT_EQ(0, Agent({"-e", "127.0.0.4"}, "pw\n").status);
  EXPECT_EQ(0, Agent({"-x", "127.0.0.2"}).status);
  EXPECT_EQ(1, Agent({"-x", "127.0.0.9"}).status);
  std::string log = ts::ReadFile(kLog);
  EXPECT_NE(std::string::npos, log.find("local administration by ")) << log;
  EXPECT_NE(std::string::npos, log.find(": -e 127.0.0.4: enrolled\n")) << log;
  EXPECT_NE(std::string::npos, log.find(": -x 127.0.0.2: removed\n")) << log;
  // A failed -x leaves no line in the log.
  EXPECT_EQ(std::string::npos, log.find("-x 127.0.0.9")) << log;
}

TEST(LocalAdmin, AdministrationNeverStartsTheListener) {
  Reset();
  ts::RemoveFile(kLog);
  int port = ts::FreePort();
  // Options after the administrative one are never reached.
  ts::RunResult r = Agent({"-n", std::to_string(port), "-m", "-d"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(-1, ts::Connect(port, "127.0.0.1"));
  EXPECT_EQ(std::string::npos, ts::ReadFile(kLog).find("MainLoop"));
}

TEST(LocalAdmin, EnrollmentRacingNetworkRegistrationsLosesNothing) {
  constexpr int kRounds = 5;
  const char* peers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int round = 0; round < kRounds; ++round) {
    Reset();
    int port = ts::FreePort();
    ts::Process p = ts::StartAgent(port, {"-l", kLog});
    ts::StopOnExit stop(p);
    ASSERT_GT(p.pid, 0) << ts::ReadFile(p.err_path);
    std::vector<std::string> replies(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // `i` is captured by value, and each thread writes only its own slot in `replies`, so the
      // threads never write the same element.
      threads.emplace_back([&, i] {
        Manager m;
        if (m.Open(port, peers[i]))
          replies[static_cast<size_t>(i)] = m.Send("active net" + std::to_string(i));
      });
    }
    // Enrolled twice meanwhile: an add, then a change.
    ts::RunResult first = Agent({"-e", "127.0.0.9"}, "local1\n");
    ts::RunResult second = Agent({"-e", "127.0.0.9"}, "local2\n");
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ(0, second.status) << second.err;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ("OK manager registration complete", replies[static_cast<size_t>(i)]) << round;
      EXPECT_EQ("net" + std::to_string(i), Password(peers[i])) << round;
    }
    EXPECT_EQ("local2", Password("127.0.0.9")) << round;
    std::string listed = Agent({"-m"}).out;
    // Exactly five listed names means that no record was lost or duplicated: four from the network
    // and one local.
    EXPECT_EQ(5, std::count(listed.begin(), listed.end(), '\n')) << listed;
    EXPECT_EQ(0, ts::StopProcess(p));
  }
}

TEST(LocalAdmin, ClosedRegistrationLeavesEnrollmentToTheHost) {
  Reset();
  int port = ts::FreePort();
  // With -r the agent refuses registration over the network. A session of an unregistered address
  // gets the refusal, and any other command is answered "ERR not activation".
  ts::Process p = ts::StartAgent(port, {"-l", kLog, "-r"});
  ts::StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ts::ReadFile(p.err_path);
  {
    Manager m;
    ASSERT_TRUE(m.Open(port, "127.0.0.2"));
    EXPECT_EQ("ERR manager registration error", m.Send("active pw"));
    EXPECT_EQ("ERR not activation", m.Send("ping"));
  }
  // A refused registration does not create a registry.
  EXPECT_FALSE(ts::FileExists(kRegistryPath));

  ASSERT_EQ(0, Agent({"-e", "127.0.0.2"}, "pw\n").status);
  std::string enrolled = ts::ReadFile(kRegistryPath);
  {
    Manager other;
    ASSERT_TRUE(other.Open(port, "127.0.0.3"));
    // Enrollment on the host does not open registration to other addresses, and the registry stays
    // as the enrollment left it.
    EXPECT_EQ("ERR manager registration error", other.Send("active pw"));
  }
  EXPECT_EQ(enrolled, ts::ReadFile(kRegistryPath));
  {
    Manager m;
    ASSERT_TRUE(m.Open(port, "127.0.0.2"));
    // The manager enrolled on the host is served as a registered one. Its passwd and deactivate
    // commands work, and deactivate removes its record, so -m then prints nothing.
    EXPECT_EQ("OK agent alive", m.Send("ping"));
    EXPECT_EQ("ERR already active", m.Send("active pw"));
    EXPECT_EQ("OK passwd complete", m.Send("passwd newpw"));
    EXPECT_EQ("newpw", Password("127.0.0.2"));
    EXPECT_EQ("OK deactivate complete", m.Send("deactivate newpw"));
  }
  EXPECT_EQ("", Agent({"-m"}).out);
  EXPECT_EQ(0, ts::StopProcess(p));
  EXPECT_NE(std::string::npos, ts::ReadFile(kLog).find("registration closed"));
}
