// `agent --enroll`: one command puts a manager in charge of a running
// agent (registry, allow-list file, pin) and the agent takes it at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/paths.h"
#include "registry/lookup.h"
#include "testing/test_support.h"

namespace ts = testing_support;

namespace {

// Each run of the agent is pointed at this file, so the enrolment's administration record and the
// running agent's reload messages end up in the same file that AwaitLog searches.
const std::string kLog = ts::Root() + "/var/opt/feltwig/log/enroll-test.log";
const std::string kKey = "SHA256:3IMdtdZm/9YVqzv7hIYOF5ETosIrBK2nYfQZETQPiJg";

ts::RunResult Enroll(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ts::BinPath("agent"), "-l", kLog, "--enroll"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ts::RunProgram(argv, "", 20);
}

// True when `peer` is greeted ("READY "), false when closed on.
bool Greeted(int port, const char* peer) {
  UniqueFd fd(ts::Connect(port, peer));
  // Six bytes is exactly the length of "READY "; a peer that is turned away gets fewer, or
  // different ones.
  return fd.ok() && ts::ReadN(fd.get(), 6) == "READY ";
}

std::string AwaitLog(const std::string& needle) {
  std::string text;
  // Polls up to 100 times every 50 ms, about five seconds. The last text read is returned even
  // when the needle never appeared, so each caller checks the result itself.
  for (int i = 0; i < 100 && text.find(needle) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = ts::ReadFile(kLog);
  }
  return text;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search restarts one byte past each hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool Registered(const char* manager) {
  char password[256];
  // The same registry query that --enroll uses to decide whether a manager is enrolled already.
  return get_manager_key(manager, password, sizeof password) == 1;
}

}  // namespace

TEST(Enroll, RunningAgentLetsTheManagerInAtOnceAndASecondRunChangesNothing) {
  ts::ResetRoot();
  ts::RemoveFile(kLog);
  ASSERT_EQ(0, ts::MakeDirs(ts::Root() + "/etc/agent"));
  ASSERT_EQ(0, ts::WriteFile(kAllowFilePath, "127.0.0.2  # the first manager\n", 0644));
  int port = ts::FreePort();
  ts::Process p = ts::StartAgent(port, {"-L", "-1", "-l", kLog, "-r", "-A", kAllowFilePath});
  ts::StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ts::ReadFile(p.err_path);
  // The listener names its role in ps.
  EXPECT_EQ(0u,
            ts::ReadFile("/proc/" + std::to_string(p.pid) + "/cmdline").find("agent: listener"));
  // Before enrolment the new address must be refused, so the later greeting shows the change.
  EXPECT_FALSE(Greeted(port, "127.0.0.3"));

  ts::RunResult r = Enroll({"127.0.0.3", "--manager-key", kKey});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("manager 127.0.0.3: its password, shown this once: "));
  EXPECT_NE(std::string::npos, r.out.find("this agent's key: SHA256:"));
  EXPECT_NE(std::string::npos, r.out.find("agentctl --trust-new "));
  EXPECT_NE(std::string::npos, r.out.find("the running agent (pid " + std::to_string(p.pid)));
  EXPECT_TRUE(Registered("127.0.0.3"));
  std::string pins = ts::ReadFile(std::string(kTlsDir) + "/managers.pins");
  EXPECT_NE(std::string::npos, pins.find(kKey + "\n"));
  std::string allow = ts::ReadFile(kAllowFilePath);
  // The existing entry stays first, and the new one is appended on the next line with its comment.
  EXPECT_EQ(0u, allow.find("127.0.0.2  # the first manager\n127.0.0.3  # enrolled by ")) << allow;

  // The entry count going from 1 to 2 shows that the running agent received the signal and reread
  // its allow-list.
  std::string log = AwaitLog("reload: the allow-list now has 2 entries (had 1)");
  EXPECT_NE(std::string::npos, log.find("local administration by ")) << log;
  EXPECT_TRUE(Greeted(port, "127.0.0.3"));
  EXPECT_TRUE(Greeted(port, "127.0.0.2"));
  // The peer's address as the socket holds it, in network order.
  EXPECT_NE(std::string::npos, AwaitLog("[DEBUG] accep IP addresst:0x300007f\n").find("0x300007f"));

  // Again: the password kept, no second line anywhere.
  r = Enroll({"127.0.0.3", "--manager-key", kKey});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("already enrolled, its password kept")) << r.out;
  // The allow-list and pins files must be unchanged byte for byte: the address is already allowed
  // and the key already pinned.
  EXPECT_EQ(allow, ts::ReadFile(kAllowFilePath));
  EXPECT_EQ(pins, ts::ReadFile(std::string(kTlsDir) + "/managers.pins"));
  // Even a run that changes nothing still signals the agent, which then reports nothing new.
  EXPECT_NE(std::string::npos, AwaitLog("reload: nothing changed").find("nothing changed"));
  EXPECT_EQ(0, ts::StopProcess(p));
}

TEST(Enroll, RefusesWhatIsNotAnAddressOrAKeyAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"manager.example"}, "not an IPv4 or IPv6 address"},
      {{"10.0.0.0/8"}, "not an IPv4 or IPv6 address"},
      {{"10.0.0.9", "--manager-key", "SHA256:short"}, "not a key's fingerprint"},
      {{"10.0.0.9", "--manager-key", kKey.substr(0, 49) + "!="}, "not a key's fingerprint"},
  };
  for (const Case& c : cases) {
    ts::ResetRoot();
    ts::RemoveFile(kAllowFilePath);
    ts::RunResult r = Enroll(c.args);
    // 64 is the usage status that EnrollNewManager returns for a value it refuses.
    EXPECT_EQ(64, r.status) << c.args[0];
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    // Nothing may be written, because the address and key are checked before the registry,
    // allow-list or pins step runs.
    EXPECT_FALSE(ts::FileExists(kAllowFilePath)) << c.args[0];
    EXPECT_FALSE(Registered("10.0.0.9"));
  }
}

// New TLS files: the agent starts again in place (same process, its TLS
// twin's name), and a later --enroll still finds it.
TEST(Enroll, AnAgentStartedAgainForNewTlsFilesIsFoundByTheNextEnrolment) {
  ts::ResetRoot();
  ts::RemoveFile(kLog);
  ASSERT_EQ(0, ts::MakeDirs(ts::Root() + "/etc/agent"));
  ASSERT_EQ(0, ts::WriteFile(kAllowFilePath, "127.0.0.2\n", 0644));
  ASSERT_EQ(0, ts::RunProgram({ts::BinPath("agent"), "-K", kTlsDir}).status);
  int port = ts::FreePort();
  ts::Process p = ts::StartAgent(port, {"-l", kLog, "-r", "-A", kAllowFilePath, "-T", kTlsDir});
  ts::StopOnExit stop(p);
  ASSERT_GT(p.pid, 0) << ts::ReadFile(p.err_path);

  ts::RunResult r = Enroll({"127.0.0.3", "--manager-key", kKey});
  ASSERT_EQ(0, r.status) << r.err;
  AwaitLog("starts again in place");
  // The new image is ready once its loop has begun.
  for (int i = 0; i < 100 && Count(ts::ReadFile(kLog), "MainLoop start") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string comm = ts::ReadFile("/proc/" + std::to_string(p.pid) + "/comm");
  EXPECT_EQ("agent-tls\n", comm);

  // No key this time: this run only needs to find the restarted agent by its new name and signal
  // it.
  r = Enroll({"127.0.0.4"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("the running agent (pid " + std::to_string(p.pid)))
      << r.out;
  EXPECT_NE(std::string::npos,
            AwaitLog("reload: the allow-list now has 3 entries (had 2)").find("3 entries"));
  EXPECT_EQ(0, ts::StopProcess(p));
}
