#include "monitor/script.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "channel/messages.h"
#include "common/config.h"
#include "common/globals.h"
#include "common/paths.h"
#include "log/log.h"
#include "testing/test_support.h"

namespace ts = testing_support;

namespace {

volatile sig_atomic_t flag_set = 0;
void SetFlag(int) { flag_set = 1; }

// A caller as a daemon sets itself up: the child and stop signals blocked,
// with handlers that only set a flag. The runner must work under it.
void FlagHandlers() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGCHLD}) {
    sigaddset(&set, sig);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SetFlag;
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

namespace {

constexpr char kManager[] = "127.0.0.1";

// What became of a forked process that ran a body calling RunScript.
struct Outcome {
  int exit_status = -1;   // of the process (128 + signal); -1 if it hung
  bool returned = false;  // the body returned (it did not end inside)
  int result = 0;         // the body's value, when it returned
  std::string out;        // its standard output
};

// Runs `body` in a forked process with standard output in a file, so that
// a time-out or a crash ends only that process.
Outcome RunInChild(const std::function<int()>& body) {
  std::string out_path = testing_support::Root() + "/tmp/script_out";
  ts::RemoveFile(out_path);
  int res[2];
  if (pipe2(res, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(99);
    int value = body();
    if (write(res[1], &value, sizeof value) != sizeof value) _exit(98);
    _exit(0);
  }
  close(res[1]);
  Outcome o;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    o.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.exit_status = 128 + WTERMSIG(status);
  }
  fcntl(res[0], F_SETFL, O_NONBLOCK);  // a leaked writer must not hang the test
  o.returned = read(res[0], &o.result, sizeof o.result) == sizeof o.result;
  close(res[0]);
  o.out = ts::ReadFile(out_path);
  return o;
}

// RunScript with the dispatcher's vector: command word, manager, text.
int RunFor(const std::string& path, const std::string& text, ScriptRun* run = nullptr) {
  const char* argv[] = {"update", kManager, text.c_str(), nullptr};
  return RunScript(path.c_str(), argv, run);
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ResetRoot();
    tmp_ = testing_support::Root() + "/tmp";
    marker_ = tmp_ + "/marker";
    ts::RemoveFile(marker_);
  }

  // Writes a shell script into the script directory.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = std::string(kScriptDir) + "/" + name;
    EXPECT_EQ(ts::WriteFile(path, "#!/bin/sh\n" + body + "\n", mode), 0);
    return path;
  }

  // Ends a script's leftover process whose pid the script wrote to `file`.
  static bool StillRunning(const std::string& file, bool stop) {
    pid_t pid = atoi(ts::ReadFile(file).c_str());
    if (pid <= 0) return false;
    bool alive = kill(pid, 0) == 0;
    if (stop && alive) kill(pid, SIGKILL);
    return alive;
  }

  std::string tmp_, marker_;
};

TEST_F(ScriptTest, ResultIsExitStatusOrMinusOneOnSignal) {
  struct Case {
    const char* body;
    int expected;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1}};
  // With the agent's SIGCHLD handler the handler usually collects the
  // status first; without it our own wait does. Both must agree.
  for (bool handlers : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.body) + (handlers ? " with handlers" : ""));
      std::string path = Script("status", c.body);
      Outcome o = RunInChild([&] {
        if (handlers) FlagHandlers();
        return RunFor(path, "");
      });
      ASSERT_TRUE(o.returned);
      EXPECT_EQ(o.result, c.expected);
    }
  }
}

TEST_F(ScriptTest, ScriptWithoutInterpreterLineRunsUnderShell) {
  std::string path = std::string(kScriptDir) + "/plain";
  ASSERT_EQ(ts::WriteFile(path, "printf '%s\\n' \"$@\"\nexit 7\n", 0755), 0);
  Outcome o = RunInChild([&] { return RunFor(path, "a;b c"); });
  ASSERT_TRUE(o.returned);
  EXPECT_EQ(o.result, 7);
  EXPECT_EQ(o.out, std::string(kManager) + "\na;b\nc\n");
}

TEST_F(ScriptTest, RefusedScriptNeverRuns) {
  std::string body = "touch '" + marker_ + "'";
  std::string runnable = Script("touch", body);
  std::string unexecutable = Script("noexec", body, 0644);
  std::string missing = std::string(kScriptDir) + "/missing";
  ts::RemoveFile(missing);
  // "path 127.0.0.1 text": the text that makes the line exactly 519 long.
  std::string fits(519 - runnable.size() - 2 - sizeof kManager + 1, 'a');
  struct Case {
    const char* what;
    std::string path, text;
    int expected;
  } cases[] = {
      {"not executable", unexecutable, "", -1},
      {"missing", missing, "", -1},
      {"line of 520 characters", runnable, fits + "b", -1},
      {"line of 520 characters in blanks", runnable, fits.substr(1) + "  ", -1},
      {"line of 519 characters", runnable, fits, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::RemoveFile(marker_);
    Outcome o = RunInChild([&] { return RunFor(c.path, c.text); });
    ASSERT_TRUE(o.returned);
    EXPECT_EQ(o.result, c.expected);
    EXPECT_EQ(ts::FileExists(marker_), c.expected == 0);
  }
}

TEST_F(ScriptTest, ScriptThatCannotRunIsAnErrorWithPathAndReason) {
  std::string log_path = tmp_ + "/refused.log";
  std::string missing = std::string(kScriptDir) + "/missing";
  ts::RemoveFile(missing);
  std::string unexecutable = Script("noexec", "exit 0", 0644);
  // Passes the access check; the start fails on the interpreter.
  std::string no_interpreter = std::string(kScriptDir) + "/badinterp";
  ASSERT_EQ(ts::WriteFile(no_interpreter, "#!/nonexistent/interpreter\n", 0755), 0);
  struct Case {
    const char* what;
    std::string path, record;
  } cases[] = {
      {"missing", missing, "script " + missing + " cannot run: No such file or directory"},
      {"not executable", unexecutable, "script " + unexecutable + " cannot run: Permission denied"},
      {"fails to start", no_interpreter,
       "script " + no_interpreter + " failed to start: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::RemoveFile(log_path);
    // The default mask, and the error class alone: the record is an error.
    for (int mask : {0x1FFF, static_cast<int>(LV_ERROR)}) {
      Outcome o = RunInChild([&] {
        if (InitLog(log_path.c_str()) != 0) return -100;
        log_mask = mask;
        return RunFor(c.path, "");
      });
      ASSERT_TRUE(o.returned);
      EXPECT_EQ(o.result, -1);
    }
    std::vector<std::string> errors;
    for (const std::string& line : ts::Lines(ts::ReadFile(log_path))) {
      if (line.find(c.record) != std::string::npos) errors.push_back(line);
    }
    EXPECT_EQ(errors.size(), 2u) << ts::ReadFile(log_path);
  }
}

TEST_F(ScriptTest, ArgumentTextReachesScriptAsLiteralWords) {
  std::string args_path = tmp_ + "/args";
  std::string path = Script("args", "printf '%s\\n' \"$@\" > '" + args_path + "'");
  const std::string& m = marker_;
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"alpha beta", {"alpha", "beta"}},
      {" \tlead  and\ttabs\t ", {"lead", "and", "tabs"}},
      {"", {}},
      {"; touch " + m, {";", "touch", m}},
      {"x|touch " + m, {"x|touch", m}},
      {"x && touch " + m + " || touch " + m, {"x", "&&", "touch", m, "||", "touch", m}},
      {"$(touch " + m + ")", {"$(touch", m + ")"}},
      {"`touch " + m + "`", {"`touch", m + "`"}},
      {"x;touch${IFS}" + m, {"x;touch${IFS}" + m}},
      {"* ? [a-z]*", {"*", "?", "[a-z]*"}},
      {"'a b' \"c d\" \\e", {"'a", "b'", "\"c", "d\"", "\\e"}},
      {"> " + m, {">", m}},
      {"x>>" + m + " <" + m, {"x>>" + m, "<" + m}},
      {"~ $HOME %s", {"~", "$HOME", "%s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ts::RemoveFile(args_path);
    Outcome o = RunInChild([&] { return RunFor(path, c.text); });
    ASSERT_TRUE(o.returned);
    EXPECT_EQ(o.result, 0);
    std::vector<std::string> expected = {kManager};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(ts::Lines(ts::ReadFile(args_path)), expected);
    EXPECT_FALSE(ts::FileExists(marker_));
  }
}

TEST_F(ScriptTest, OutputLinesPassToStandardOutput) {
  std::string many;
  for (int i = 1; i <= 30000; ++i) many += std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::string body, expected;
  } cases[] = {
      {"10000-byte line", "head -c 10000 /dev/zero | tr '\\0' x; echo",
       std::string(8191, 'x') + "\n" + std::string(1809, 'x') + "\n"},
      {"8191-byte line", "head -c 8191 /dev/zero | tr '\\0' x; echo",
       std::string(8191, 'x') + "\n\n"},
      {"CR LF keeps CR", "printf 'one\\r\\ntwo\\n'", "one\r\ntwo\n"},
      {"last line without LF", "printf 'a\\nlast'", "a\nlast\n"},
      {"empty lines", "printf '\\n\\n'", "\n\n"},
      {"no output", "exit 0", ""},
      {"more than a pipe holds", "seq 1 30000", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Script("output", c.body);
    Outcome o = RunInChild([&] {
      FlagHandlers();
      return RunFor(path, "");
    });
    ASSERT_TRUE(o.returned);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, c.expected);
  }
}

// Scripts that outrun the time-out in the ways a real one can: silent with
// its output open, its output closed while it goes on, and a descendant
// that ignores SIGTERM. Each run ends within the time-out and the grace
// period, and nothing of the script's group is left.
TEST_F(ScriptTest, TimedOutScriptAndItsGroupAreEnded) {
  std::string pid_file = tmp_ + "/group.pid";
  struct Case {
    const char* what;
    std::string body;
    double most_seconds;
  } cases[] = {
      {"silent", "echo $$ > '" + pid_file + "'; exec sleep 30", 1 + 1.5},
      {"closes its output", "echo $$ > '" + pid_file + "'; exec >&-; sleep 30", 1 + 1.5},
      {"descendant ignores SIGTERM",
       "echo $$ > '" + pid_file + "'; sh -c 'trap \"\" TERM; sleep 30' & echo started; wait",
       1 + kKillGraceSeconds + 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::RemoveFile(pid_file);
    std::string log_path = tmp_ + "/timeout.log";
    ts::RemoveFile(log_path);
    std::string path = Script("hang", c.body);
    auto start = std::chrono::steady_clock::now();
    Outcome o = RunInChild([&] {
      FlagHandlers();
      if (InitLog(log_path.c_str()) != 0) return -100;
      command_timeout = 1;
      return RunFor(path, "");
    });
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(o.returned);
    EXPECT_EQ(kScriptTimedOut, o.result);
    EXPECT_LT(took, c.most_seconds);
    EXPECT_NE(ts::ReadFile(log_path).find("script " + path + " timed out after 1 s\n"),
              std::string::npos)
        << ts::ReadFile(log_path);
    pid_t group = atoi(ts::ReadFile(pid_file).c_str());
    ASSERT_GT(group, 0);
    bool left = kill(-group, 0) == 0;
    if (left) kill(-group, SIGKILL);
    EXPECT_FALSE(left) << "processes of the script's group are left";
  }
}

TEST_F(ScriptTest, EveryLineRearmsTimeout) {
  std::string path = Script("chatty", "for i in 1 2 3 4 5; do echo $i; sleep 0.4; done");
  Outcome o = RunInChild([&] {
    FlagHandlers();
    command_timeout = 1;
    return RunFor(path, "");
  });
  ASSERT_TRUE(o.returned);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "1\n2\n3\n4\n5\n");
}

TEST_F(ScriptTest, ExitAfterClosedOutputWithinTimeoutCounts) {
  std::string path = Script("late", "exec >&-; sleep 0.5; exit 4");
  Outcome o = RunInChild([&] {
    FlagHandlers();
    command_timeout = 2;
    return RunFor(path, "");
  });
  ASSERT_TRUE(o.returned);
  EXPECT_EQ(o.result, 4);
}

TEST_F(ScriptTest, ScriptGetsOnlyStandardDescriptorsAndDefaultSignals) {
  std::string log_path = tmp_ + "/script.log", extra_path = tmp_ + "/extra";
  // Runs a script the way a session does: log open, handlers installed,
  // SIGHUP ignored, plus a blocked signal and descriptors opened without
  // close-on-exec, as a careless library would leave them.
  auto run = [&](const std::string& path, const std::string& text) {
    return RunInChild([&] {
      FlagHandlers();
      if (InitLog(log_path.c_str()) != 0) return -100;
      Acc = socket(AF_INET, SOCK_STREAM, 0);
      if (Acc < 0 || open(extra_path.c_str(), O_WRONLY | O_CREAT, 0644) < 0) return -101;
      signal(SIGHUP, SIG_IGN);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      return RunFor(path, text);
    });
  };

  // The listing goes through the pipe: a redirection would make the shell
  // itself shuffle its descriptors.
  std::string path = Script("fds", "ls -l /proc/$$/fd");
  Outcome o = run(path, "");
  ASSERT_TRUE(o.returned);
  ASSERT_EQ(o.result, 0);
  // fd -> target, from "lr-x------ 1 u g 64 date 3 -> /path".
  std::vector<std::pair<int, std::string>> fds;
  for (const std::string& line : ts::Lines(o.out)) {
    std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::size_t num = line.rfind(' ', arrow - 1);
    fds.emplace_back(atoi(line.c_str() + num + 1), line.substr(arrow + 4));
  }
  ASSERT_GE(fds.size(), 3u);
  std::vector<std::string> standard;
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) standard.push_back(target);
    if (fd == 1) {
      EXPECT_EQ(target.rfind("pipe:", 0), 0u) << target;
    }
  }
  // Above 2 the shell keeps only its script and copies of 0 to 2.
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) continue;
    bool own =
        target == path || std::find(standard.begin(), standard.end(), target) != standard.end();
    EXPECT_TRUE(own) << fd << " -> " << target;
    EXPECT_NE(target, log_path);
    EXPECT_EQ(target.find("socket:"), std::string::npos);
  }

  // A shell clears its signal mask itself, so the signal state is read by
  // cat run as the script's interpreter: it prints its own status (and
  // fails on the manager name, which is no file).
  std::string cat = std::string(kScriptDir) + "/sigs";
  ASSERT_EQ(ts::WriteFile(cat, "#!/bin/cat\n", 0755), 0);
  o = run(cat, "/proc/self/status");
  ASSERT_TRUE(o.returned);
  std::string blocked, ignored;
  for (const std::string& line : ts::Lines(o.out)) {
    if (line.rfind("SigBlk:\t", 0) == 0) blocked = line.substr(8);
    if (line.rfind("SigIgn:\t", 0) == 0) ignored = line.substr(8);
  }
  EXPECT_EQ(blocked, "0000000000000000");
  // posix_spawn leaves glibc's two internal signals (32 and 33) ignored; no
  // program can set those itself.
  EXPECT_EQ(strtoull(ignored.c_str(), nullptr, 16) & ~0x180000000ull, 0u) << ignored;
}

TEST_F(ScriptTest, DebugRecordsTellWhoCollectedStatus) {
  std::string log_path = tmp_ + "/debug.log";
  auto logged = [&](const std::function<int()>& body) {
    ts::RemoveFile(log_path);
    return RunInChild([&] {
      if (InitLog(log_path.c_str()) != 0) return -100;
      log_mask = 0x1FFF | LV_DEBUG;
      return body();
    });
  };

  // Our own wait collects a script that ends while SIGCHLD has no handler.
  std::string quick = Script("quick", "exit 1");
  Outcome o = logged([&] { return RunFor(quick, ""); });
  ASSERT_TRUE(o.returned);
  EXPECT_EQ(o.result, 1);
  std::string log = ts::ReadFile(log_path);
  EXPECT_NE(log.find("script: " + quick + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("execute: " + quick + " 127.0.0.1 \n"), std::string::npos) << log;
  EXPECT_NE(log.find("command exit code = 256\n"), std::string::npos) << log;
  EXPECT_NE(log.find("command exit status = 1\n"), std::string::npos) << log;

  // The script writes and ends, leaving a silent descendant that holds the
  // pipe open: the end of the script ends the run, and what the script
  // wrote is passed on.
  std::string holder_pid = tmp_ + "/holder.pid";
  std::string forking = Script("forking", "sh -c 'echo $$ > " + holder_pid +
                                              "; exec sleep 30' &\n"
                                              "while [ ! -s " +
                                              holder_pid +
                                              " ]; do sleep 0.01; done\n"
                                              "echo early; echo done; exit 1");
  ts::RemoveFile(holder_pid);
  o = logged([&] {
    FlagHandlers();
    return RunFor(forking, "");
  });
  ASSERT_TRUE(o.returned);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.out, "early\ndone\n");
  log = ts::ReadFile(log_path);
  EXPECT_NE(log.find("command exit code = 256\n"), std::string::npos) << log;
  EXPECT_NE(log.find("command exit status = 1\n"), std::string::npos) << log;
  EXPECT_TRUE(StillRunning(holder_pid, true));

  std::string killed = Script("killed", "kill -9 $$");
  o = logged([&] { return RunFor(killed, ""); });
  EXPECT_EQ(o.result, -1);
  EXPECT_NE(ts::ReadFile(log_path).find("command killed by signal 9\n"), std::string::npos);
}

// With a relay, every piece of both outputs goes to the session's channel,
// cut to the stream's pieces, and the agent's own outputs still get every
// line; a session that has gone ends the relay, never the script.
TEST_F(ScriptTest, RelayGetsBothOutputsAndASessionThatGoesStopsNothing) {
  std::string err_path = tmp_ + "/script_err";
  struct Case {
    const char* what;
    bool session_gone;
    std::string body;
    std::string out, err;                 // the agent's own outputs
    std::vector<std::string> relayed[2];  // per output: "text" and "+" when it goes on
  } cases[] = {
      {"both outputs, long and unterminated lines",
       false,
       "echo a; echo b >&2; head -c 5000 /dev/zero | tr '\\0' x; echo; printf c; exit 5",
       "a\n" + std::string(5000, 'x') + "\nc\n",
       "b\n",
       {{"a", std::string(4096, 'x') + "+", std::string(904, 'x'), "c"}, {"b"}}},
      {"the session has gone",
       true,
       "echo one; echo two >&2; touch '" + marker_ + "'; exit 5",
       "one\n",
       "two\n",
       {{}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::RemoveFile(err_path);
    ts::RemoveFile(marker_);
    std::string path = Script("relayed", c.body);
    int fds[2];
    ASSERT_EQ(0, channel_pair(fds));
    if (c.session_gone) close(fds[0]);
    Outcome o = RunInChild([&] {
      FlagHandlers();
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err < 0 || dup2(err, STDERR_FILENO) < 0) return -100;
      ScriptRun run;
      run.relay = fds[1];
      int result = RunFor(path, "", &run);
      bool relayed = run.relay == fds[1];
      if (relayed == c.session_gone || run.end.how != ScriptEndHow::kExit || run.end.value != 5)
        return -101;
      return result;
    });
    close(fds[1]);
    ASSERT_TRUE(o.returned);
    EXPECT_EQ(5, o.result);
    EXPECT_EQ(c.out, o.out);
    EXPECT_EQ(c.err, ts::ReadFile(err_path));
    if (c.session_gone) {
      EXPECT_TRUE(ts::FileExists(marker_));
      continue;
    }
    std::vector<std::string> relayed[2];
    static ScriptMessage m;
    while (channel_receive(fds[0], &m, sizeof m, nullptr, 0, MSG_DONTWAIT) > 0) {
      ASSERT_EQ(kMsgScriptOutput, m.h.type);
      std::size_t at = 0;
      ScriptPiece piece;
      std::string_view text;
      int rc;
      while ((rc = next_script_piece(m.output, &at, &piece, &text)) == 1)
        relayed[piece.stream - 1].push_back(std::string(text) + (piece.more ? "+" : ""));
      ASSERT_EQ(0, rc);
    }
    close(fds[0]);
    EXPECT_EQ(c.relayed[0], relayed[0]);
    EXPECT_EQ(c.relayed[1], relayed[1]);
  }
}

// Each end is logged in the default mask with the time the script ran.
TEST_F(ScriptTest, EndOfEveryRunIsLoggedWithItsDuration) {
  std::string log_path = tmp_ + "/end.log";
  struct Case {
    const char* body;
    std::string record;
  } cases[] = {
      {"exit 0", " exited with status 0 after "},
      {"exit 7", " exited with status 7 after "},
      {"kill -9 $$", " was killed by signal 9 after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ts::RemoveFile(log_path);
    std::string path = Script("ends", c.body);
    Outcome o = RunInChild([&] {
      if (InitLog(log_path.c_str()) != 0) return -100;
      return RunFor(path, "");
    });
    ASSERT_TRUE(o.returned);
    std::vector<std::string> ends =
        ts::LinesWith(ts::ReadFile(log_path), "script " + path + c.record);
    ASSERT_EQ(1u, ends.size()) << ts::ReadFile(log_path);
    // Seconds with one decimal, and nothing after them.
    std::string after = ends[0].substr(ends[0].find(c.record) + c.record.size());
    double seconds = -1;
    int used = 0;
    EXPECT_EQ(1, sscanf(after.c_str(), "%lf s%n", &seconds, &used)) << after;
    EXPECT_EQ(after.size(), static_cast<std::size_t>(used)) << after;
    EXPECT_EQ(after.find('.') + 2, after.find(" s")) << after;
    EXPECT_GE(seconds, 0.0);
  }
}

}  // namespace
