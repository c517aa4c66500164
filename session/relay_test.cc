// Black-box tests of a script's output on the wire: the real agent (run as
// root, separated) on a loopback port, a manager that asks for the stream
// and one that does not.
#include "session/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/paths.h"
#include "protocol/stream.h"
#include "testing/manager.h"
#include "testing/scripts.h"
#include "testing/test_support.h"

namespace ts = testing_support;
using testing_support::Manager;

namespace {

const std::string kLog = testing_support::Root() + "/var/opt/feltwig/log/relay-test.log";

using Frames = std::vector<std::pair<char, std::string>>;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ResetRoot();
    ts::RemoveFile(kLog);
    port_ = ts::FreePort();
    agent_ = ts::StartAgent(port_, {"-l", kLog, "-t", "2"});
    ASSERT_GT(agent_.pid, 0);
    Manager m;
    ASSERT_TRUE(m.Open(port_, "127.0.0.2"));
    ASSERT_EQ("OK manager registration complete", m.Send("active pw"));
  }

  void TearDown() override {
    EXPECT_EQ(0, ts::StopProcess(agent_));
    std::string err = ts::ReadFile(agent_.err_path);
    EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
  }

  static void Script(const std::string& name, const std::string& text) {
    ts::WriteFile(std::string(kScriptDir) + "/" + name, text, 0755);
  }

  // A registered manager's session, streamed or not.
  void Open(Manager* m, bool stream) {
    ASSERT_TRUE(m->Open(port_, "127.0.0.2"));
    if (stream) {
      ASSERT_EQ("OK stream on", m->Send("stream"));
    }
  }

  int port_ = 0;
  ts::Process agent_;
};

// The end frame's text without its duration: "exit 3".
std::string EndOf(const Frames& f) {
  if (f.empty() || f.back().first != kStreamEnd) return "<no end>";
  ScriptEnd end;
  if (parse_script_end(f.back().second, &end) != 0) return "<bad end>";
  return f.back().second.substr(0, f.back().second.rfind(' '));
}

// The lines of one output, pieces joined.
std::vector<std::string> LinesOf(const Frames& f, char whole, char piece) {
  std::vector<std::string> lines;
  std::string open;
  for (const auto& [kind, text] : f) {
    if (kind == piece) open += text;
    if (kind == whole) {
      lines.push_back(open + text);
      open.clear();
    }
  }
  return lines;
}

TEST_F(RelayTest, LinesOfBothOutputsInOrderThenTheEndThenTheReply) {
  Script("scan", testing_support::kTurnsScript);
  Manager streamed;
  Open(&streamed, true);
  ts::Streamed got = streamed.SendStreamed("scan");
  EXPECT_FALSE(got.broken);
  Frames lines(got.frames.begin(), got.frames.end() - (got.frames.empty() ? 0 : 1));
  EXPECT_EQ((Frames{{'o', "out 1"},
                    {'e', "err 1"},
                    {'o', "out 2"},
                    {'e', "err 2"},
                    {'o', "out 3"},
                    {'e', "err 3"}}),
            lines);
  EXPECT_EQ("exit 3", EndOf(got.frames));
  EXPECT_EQ("ERR 3 scan error", got.reply);
  // Once asked, every script of the session streams; other commands don't.
  ts::Streamed ping = streamed.SendStreamed("ping");
  EXPECT_EQ(Frames{}, ping.frames);
  EXPECT_EQ("OK agent alive", ping.reply);
  got = streamed.SendStreamed("scan");
  EXPECT_EQ(7u, got.frames.size());
  EXPECT_EQ("ERR 3 scan error", got.reply);

  // A manager that did not ask gets the reply alone, as before.
  Manager plain;
  Open(&plain, false);
  ts::Streamed alone = plain.SendStreamed("scan");
  EXPECT_EQ(Frames{}, alone.frames);
  EXPECT_EQ("ERR 3 scan error", alone.reply);
  EXPECT_FALSE(alone.broken);

  // Both runs are logged, in the default mask, with how long they took.
  std::vector<std::string> ends =
      ts::LinesWith(ts::ReadFile(kLog),
                    "script " + std::string(kScriptDir) + "/scan exited with status 3 after ");
  EXPECT_EQ(3u, ends.size()) << ts::ReadFile(kLog);
  // The agent's own outputs still get the script's lines.
  EXPECT_EQ(3u, ts::LinesWith(ts::ReadFile(agent_.out_path), "out 2").size());
  EXPECT_EQ(3u, ts::LinesWith(ts::ReadFile(agent_.err_path), "err 2").size());
}

TEST_F(RelayTest, LongLinesComeInPiecesAndEveryByteArrives) {
  std::string bytes;
  for (int c = 0; c < 256; ++c)
    if (c != '\n') bytes += static_cast<char>(c);
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> out;
  } cases[] = {
      {"100 000 bytes",
       "head -c 100000 /dev/zero | tr '\\0' x; echo; echo next",
       {std::string(100000, 'x'), "next"}},
      {"a piece exactly", "head -c 4096 /dev/zero | tr '\\0' y; echo", {std::string(4096, 'y')}},
      // Not UTF-8, NUL, controls, a trailing blank: the bytes as written.
      {"any bytes",
       "cat " + std::string(kScriptDir) + "/bytes; echo; printf 'end '",
       {bytes, "end "}},
      {"empty lines", "printf '\\n\\n'", {"", ""}},
  };
  ts::WriteFile(std::string(kScriptDir) + "/bytes", bytes);
  for (const Case& c : cases) {
    Script("update", "#!/bin/bash\n" + c.body + "\n");
    Manager m;
    Open(&m, true);
    ts::Streamed got = m.SendStreamed("update");
    EXPECT_FALSE(got.broken) << c.what;
    EXPECT_EQ(c.out, LinesOf(got.frames, kStreamOut, kStreamOutPiece)) << c.what;
    for (const auto& [kind, text] : got.frames) EXPECT_LE(text.size(), kStreamPieceMax) << c.what;
    EXPECT_EQ("exit 0", EndOf(got.frames)) << c.what;
    EXPECT_EQ("OK update complete", got.reply) << c.what;
  }
}

TEST_F(RelayTest, HowAScriptEnded) {
  struct Case {
    const char* what;
    std::string script;  // empty: none at all
    std::string end, reply;
  } cases[] = {
      {"exit", "#!/bin/sh\nexit 0\n", "exit 0", "OK scan complete"},
      {"status 255", "#!/bin/sh\nexit 255\n", "exit 255", "ERR 255 scan error"},
      {"killed", "#!/bin/sh\necho before\nkill -9 $$\n", "signal 9", "ERR -1 scan error"},
      {"missing", "", "error -1", "ERR -1 scan error"},
  };
  for (const Case& c : cases) {
    if (c.script.empty())
      ts::RemoveFile(std::string(kScriptDir) + "/scan");
    else
      Script("scan", c.script);
    Manager m;
    Open(&m, true);
    ts::Streamed got = m.SendStreamed("scan");
    EXPECT_EQ(c.end, EndOf(got.frames)) << c.what;
    EXPECT_EQ(c.reply, got.reply) << c.what;
  }
  EXPECT_EQ(1u, ts::LinesWith(ts::ReadFile(kLog), "/scan was killed by signal 9 after ").size())
      << ts::ReadFile(kLog);
}

// The time-out ends a silent script: its end says so, and the session
// ends without a reply, as it always did.
TEST_F(RelayTest, TimeOutIsTheScriptsEndAndNoReplyFollows) {
  Script("update", "#!/bin/sh\necho started\nexec sleep 30\n");
  Manager m;
  Open(&m, true);
  ts::Streamed got = m.SendStreamed("update", 15000);
  ASSERT_EQ(2u, got.frames.size());
  EXPECT_EQ((std::pair<char, std::string>{'o', "started"}), got.frames[0]);
  EXPECT_EQ("timeout 2", EndOf(got.frames));
  EXPECT_EQ("", got.reply);
  EXPECT_TRUE(ts::PeerClosed(m.fd, 5000));
}

// A manager that goes away while its script writes ends its session, not
// the script: an upgrade finishes its work whoever watched it start.
TEST_F(RelayTest, TheScriptOutlivesAManagerThatGoes) {
  const std::string marker = ts::Root() + "/tmp/finished";
  ts::RemoveFile(marker);
  Script("upgrade",
         "#!/bin/bash\nline=$(head -c 999 /dev/zero | tr '\\0' u)\n"
         "yes \"$line\" | head -c 20000000\ntouch '" +
             marker + "'\n");
  {
    Manager m;
    Open(&m, true);
    ASSERT_EQ(0, ts::SendAll(m.fd, m.Encipher("upgrade")));
    ASSERT_NE("", ts::ReadN(m.fd, 1000));
    // Gone with the output unread: a reset.
    linger hard{1, 0};
    setsockopt(m.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  bool finished = false;
  for (int i = 0; i < 300 && !finished; ++i) {
    usleep(100 * 1000);
    finished = ts::FileExists(marker) &&
               ts::ReadFile(kLog).find("/upgrade exited with status 0") != std::string::npos;
  }
  EXPECT_TRUE(finished) << ts::ReadFile(kLog);
  EXPECT_NE(std::string::npos, ts::ReadFile(kLog).find("its output is no longer relayed"));
  Manager next;
  ASSERT_TRUE(next.Open(port_, "127.0.0.2"));
  EXPECT_EQ("OK agent alive", next.Send("ping"));
}

TEST_F(RelayTest, AnUnregisteredPeerGetsNoStream) {
  Manager m;
  ASSERT_TRUE(m.Open(port_, "127.0.0.3"));
  EXPECT_EQ("ERR not activation", m.Send("stream"));
  EXPECT_EQ("ERR not activation", m.Send("update"));
}

}  // namespace
