// The privileged side against forged requests: a session process that has
// been taken over can send any bytes on its channel. Each request that
// does not fit is refused and logged, and nothing is done for it.
#include "monitor/monitor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "channel/channel.h"
#include "common/fd.h"
#include "common/globals.h"
#include "common/paths.h"
#include "log/log.h"
#include "protocol/commands.h"
#include "protocol/limits.h"
#include "registry/lookup.h"
#include "registry/update.h"
#include "testing/test_support.h"

namespace ts = testing_support;

namespace {

uint32_t IndexOf(const char* keyword) {
  for (uint32_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i)
    if (strcmp(kCommands[i].keyword, keyword) == 0) return i;
  return 999;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ResetRoot();
    log_path_ = ts::Root() + "/var/opt/feltwig/log/monitor.log";
    ts::RemoveFile(log_path_);
    ASSERT_EQ(0, InitLog(log_path_.c_str()));
    marker_ = ts::Root() + "/tmp/script-ran";
    ts::RemoveFile(marker_);
    for (const char* name : {"update", "version"}) {
      ts::WriteFile(std::string(kScriptDir) + "/" + name,
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + marker_ + "\n", 0755);
    }
    int fds[2];
    ASSERT_EQ(0, channel_pair(fds));
    session_.channel = fds[0];
    peer_.reset(fds[1]);
    snprintf(session_.manager, sizeof session_.manager, "127.0.0.7");
  }
  void TearDown() override {
    if (session_.worker != 0) Finish();
    if (session_.channel >= 0) close(session_.channel);
    CloseLog(log_file);
    log_file = nullptr;
  }

  // Sends a text request as a session would, but with whatever fields the
  // test forges; returns monitor_message's result.
  int Forge(uint32_t type, uint32_t command, const std::string& text, long text_len = -1,
            std::size_t cut = 0) {
    TextRequest r{};
    r.h.type = type;
    r.command = command;
    r.text_len = static_cast<uint32_t>(text_len < 0 ? static_cast<long>(text.size()) : text_len);
    memcpy(r.text, text.data(), std::min(text.size(), sizeof r.text));
    AnyMessage m;
    memcpy(&m, &r, sizeof r);
    std::size_t len = kTextRequestHead + text.size() - cut;
    return monitor_message(&session_, m, len);
  }

  // The answer the session got, or -1 when none came.
  int Answer(int* value = nullptr) {
    pollfd p{peer_.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    AnyMessage m;
    ssize_t n = channel_receive(peer_.get(), &m, sizeof m);
    if (n != static_cast<ssize_t>(sizeof(StatusMsg)) || m.h.type != kMsgStatus) return -1;
    if (value != nullptr) *value = m.status.value;
    return m.status.status;
  }

  // Waits for the worker's report and passes it on, as the listener does.
  void Finish() {
    StatusMsg m;
    ssize_t n = channel_receive(session_.worker_result, &m, sizeof m);
    pid_t worker = session_.worker;
    monitor_worker_done(&session_, n == static_cast<ssize_t>(sizeof m) ? &m : nullptr);
    int status;
    waitpid(worker, &status, 0);
  }

  std::string Log() { return ts::ReadFile(log_path_); }

  MonitorSession session_;
  UniqueFd peer_;
  std::string log_path_, marker_;
};

}  // namespace

TEST_F(MonitorTest, RequestsThatDoNotFitAreRefusedLoggedAndNotDone) {
  struct Case {
    const char* what;
    bool registered;
    uint32_t type;
    uint32_t command;
    std::string text;
    long text_len;    // forged length field; -1: the text's own
    std::size_t cut;  // bytes missing from the message's end
    const char* logged;
  } cases[] = {
      {"script for an unregistered manager", false, kMsgScript, IndexOf("update"), "x", -1, 0,
       "a script for an unregistered manager"},
      {"script number out of the table", true, kMsgScript, 4000, "x", -1, 0,
       "a script that is not a maintenance command"},
      {"a command that is not a script", true, kMsgScript, IndexOf("passwd"), "x", -1, 0,
       "a script that is not a maintenance command"},
      {"streamed script for an unregistered manager", false, kMsgScriptStream, IndexOf("update"),
       "x", -1, 0, "a script for an unregistered manager"},
      {"the stream itself as a script", true, kMsgScriptStream, IndexOf("stream"), "x", -1, 0,
       "a script that is not a maintenance command"},
      {"length beyond the buffer", true, kMsgScript, IndexOf("update"), "x", 1 << 20, 0,
       "a malformed request"},
      {"length beyond the message", true, kMsgScript, IndexOf("update"), "abc", 3, 2,
       "a malformed request"},
      {"a NUL inside the text", true, kMsgScript, IndexOf("update"), std::string("a\0b", 3), -1, 0,
       "a malformed request"},
      {"password change of an unregistered manager", false, kMsgPasswd, 0, "pw", -1, 0,
       "a password change of an unregistered manager"},
      {"removal by an unregistered manager", false, kMsgDeactivate, 0, "pw", -1, 0,
       "deregistration of an unregistered manager"},
      {"registration of a registered manager", true, kMsgRegister, 0, "pw", -1, 0,
       "registration of a registered manager"},
      {"an unknown kind", true, 77, 0, "pw", -1, 0, "a request of an unknown kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session_.registered = c.registered;
    EXPECT_EQ(kMonitorRead, Forge(c.type, c.command, c.text, c.text_len, c.cut));
    EXPECT_EQ(kStatusRefused, Answer());
    EXPECT_EQ(0, session_.worker);
    EXPECT_NE(std::string::npos,
              Log().find("refused a request of manager(127.0.0.7): " + std::string(c.logged)))
        << Log();
  }
  EXPECT_FALSE(ts::FileExists(marker_));
  EXPECT_FALSE(ts::FileExists(kRegistryPath));
}

TEST_F(MonitorTest, ControlByteInAScriptArgumentIsRefusedAndTheScriptNeverStarts) {
  session_.registered = true;
  for (const char* text : {"a\nb", "x\x1b[2Jy", "\x7f", "\r"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kMonitorRead, Forge(kMsgScript, IndexOf("update"), text));
    int value = 0;
    EXPECT_EQ(kStatusRefused, Answer(&value));
    EXPECT_EQ(-1, value);
  }
  EXPECT_FALSE(ts::FileExists(marker_));
  EXPECT_NE(std::string::npos, Log().find("its argument holds a control byte: a\\x0ab")) << Log();
  // A tab separates words, as a blank does.
  EXPECT_EQ(kMonitorWorker, Forge(kMsgScript, IndexOf("update"), "a\tb"));
  Finish();
  EXPECT_EQ(kStatusDone, Answer());
  EXPECT_EQ("127.0.0.7\na\nb\n", ts::ReadFile(marker_));
}

// A streamed script's worker sends the session each piece of output as it
// comes, the end, and only then the status; a plain one sends the status
// alone.
TEST_F(MonitorTest, StreamedScriptSendsItsOutputItsEndThenTheStatus) {
  session_.registered = true;
  ts::WriteFile(std::string(kScriptDir) + "/update", "#!/bin/sh\necho one\necho two >&2\nexit 4\n",
                0755);
  for (uint32_t type : {kMsgScriptStream, kMsgScript}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(kMonitorWorker, Forge(type, IndexOf("update"), ""));
    Finish();
    std::string got;
    for (;;) {
      pollfd p{peer_.get(), POLLIN, 0};
      ASSERT_EQ(1, poll(&p, 1, 5000));
      static ScriptMessage m;
      ssize_t n = channel_receive(peer_.get(), &m, sizeof m);
      ASSERT_GT(n, 0);
      std::size_t at = 0;
      ScriptPiece piece;
      std::string_view text;
      while (m.h.type == kMsgScriptOutput && next_script_piece(m.output, &at, &piece, &text) == 1)
        got += std::to_string(piece.stream) + ":" + std::string(text) + ";";
      if (m.h.type == kMsgScriptEnd)
        got += "end " + std::to_string(m.end.how) + " " + std::to_string(m.end.value) + ";";
      if (m.h.type == kMsgStatus) {
        got += "status " + std::to_string(m.status.status) + " " + std::to_string(m.status.value);
        break;
      }
    }
    // Lines of the two outputs may come in either order: they were not
    // written waiting for each other.
    if (type == kMsgScriptStream)
      EXPECT_TRUE(got == "1:one;2:two;end 0 4;status 1 4" ||
                  got == "2:two;1:one;end 0 4;status 1 4")
          << got;
    else
      EXPECT_EQ("status 1 4", got);
  }
}

TEST_F(MonitorTest, SecondRequestWhileOneIsOutstandingIsRefused) {
  session_.registered = true;
  ts::WriteFile(std::string(kScriptDir) + "/update", "#!/bin/sh\nsleep 1\n", 0755);
  ASSERT_EQ(kMonitorWorker, Forge(kMsgScript, IndexOf("update"), ""));
  EXPECT_EQ(kMonitorRead, Forge(kMsgScript, IndexOf("version"), ""));
  EXPECT_EQ(kStatusRefused, Answer());
  EXPECT_NE(std::string::npos, Log().find("a request while one is outstanding")) << Log();
  Finish();
  EXPECT_EQ(kStatusDone, Answer());
  EXPECT_FALSE(ts::FileExists(marker_));  // the version script never ran
}

TEST_F(MonitorTest, ARequestActsOnTheSessionsOwnManagerWhateverItCarries) {
  ASSERT_EQ(0, add_manager_key("127.0.0.7", "old"));
  ASSERT_EQ(0, add_manager_key("127.0.0.8", "theirs"));
  session_.registered = true;
  // A forged text that names another manager is only a password.
  ASSERT_EQ(kMonitorWorker, Forge(kMsgPasswd, 0, "127.0.0.8:mine"));
  Finish();
  EXPECT_EQ(kStatusDone, Answer());
  char password[64];
  ASSERT_EQ(1, get_manager_key("127.0.0.8", password, sizeof password));
  EXPECT_STREQ("theirs", password);
  ASSERT_EQ(1, get_manager_key("127.0.0.7", password, sizeof password));
  EXPECT_STREQ("127.0.0.8:mine", password);
}

TEST_F(MonitorTest, RegistrationWritesOneRecordAndKnowsTheClosedRegistry) {
  session_.registered = false;
  ASSERT_EQ(kMonitorWorker, Forge(kMsgRegister, 0, "pw"));
  Finish();
  EXPECT_EQ(kStatusDone, Answer());
  // The same session again: the record exists, nothing is written.
  ASSERT_EQ(kMonitorWorker, Forge(kMsgRegister, 0, "other"));
  Finish();
  EXPECT_EQ(kStatusAlreadyRegistered, Answer());
  char password[64];
  ASSERT_EQ(1, get_manager_key("127.0.0.7", password, sizeof password));
  EXPECT_STREQ("pw", password);

  registration_closed = 1;
  snprintf(session_.manager, sizeof session_.manager, "127.0.0.9");
  EXPECT_EQ(kMonitorRead, Forge(kMsgRegister, 0, "pw"));
  EXPECT_EQ(kStatusRegistrationClosed, Answer());
  registration_closed = 0;
  EXPECT_EQ(0, get_manager_key("127.0.0.9", password, sizeof password));
}

TEST_F(MonitorTest, BudgetAndSignatureAreCounted) {
  session_.registered = true;
  session_.requests = kReceiveBudget;
  EXPECT_EQ(kMonitorRead, Forge(kMsgScript, IndexOf("update"), ""));
  EXPECT_EQ(kStatusRefused, Answer());
  EXPECT_NE(std::string::npos, Log().find("more requests than the session's budget")) << Log();
  EXPECT_FALSE(ts::FileExists(marker_));

  // A second signature in one session is refused before any key is used.
  session_.requests = 0;
  session_.signed_handshake = true;
  AnyMessage m{};
  m.sign.h.type = kMsgSign;
  m.sign.len = 32;
  EXPECT_EQ(kMonitorRead, monitor_message(&session_, m, kSignRequestHead + 32));
  EXPECT_EQ(kStatusRefused, Answer());
  EXPECT_NE(std::string::npos, Log().find("a second handshake signature")) << Log();
}

TEST_F(MonitorTest, AWorkerThatDiesWithoutAWordEndsItsSession) {
  session_.registered = true;
  ts::WriteFile(std::string(kScriptDir) + "/update", "#!/bin/sh\nsleep 30\n", 0755);
  ASSERT_EQ(kMonitorWorker, Forge(kMsgScript, IndexOf("update"), ""));
  pid_t worker = session_.worker;
  ASSERT_EQ(0, kill(worker, SIGKILL));
  int status;
  ASSERT_EQ(worker, waitpid(worker, &status, 0));
  StatusMsg m;
  EXPECT_EQ(0, channel_receive(session_.worker_result, &m, sizeof m));
  EXPECT_EQ(kMonitorEnd, monitor_worker_done(&session_, nullptr));
  EXPECT_EQ(0, session_.worker);
  EXPECT_NE(std::string::npos, Log().find("ended without a result")) << Log();
}

TEST_F(MonitorTest, FilterKillIsLoggedWithTheCallNumber) {
  AnyMessage m{};
  m.kill = FilterKillMsg{{kMsgFilterKill}, 4242, 257};
  EXPECT_EQ(kMonitorRead, monitor_message(&session_, m, sizeof m.kill));
  EXPECT_NE(std::string::npos,
            Log().find("session 4242 of manager(127.0.0.7) was killed by the system-call filter: "
                       "system call 257"))
      << Log();
}

// The listener answers without waiting: a session that never reads its
// answers fills its channel and is ended, instead of stopping the
// listener for every other session.
TEST_F(MonitorTest, ASessionThatReadsNoAnswersEnds) {
  session_.registered = false;
  int next = kMonitorRead;
  int sent = 0;
  for (; sent < 5000 && next == kMonitorRead; ++sent) {
    session_.requests = 0;
    next = Forge(kMsgScript, IndexOf("update"), "x");
  }
  EXPECT_EQ(kMonitorEnd, next) << "after " << sent << " requests";
  EXPECT_NE(std::string::npos, Log().find("reads no answers")) << Log();
}
