// Helpers for tests: the sandbox root, running the built programs, and
// talking to a running agent over loopback.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

/// The sandbox root of this test: its own directory below the build's root
/// when the test runner gave it one, the build's root otherwise. Every
/// program the test starts inherits it.
std::string Root();

/// Path of a built program in <build>/bin.
std::string BinPath(const std::string& name);

/// mkdir -p; returns 0 or -1.
int MakeDirs(const std::string& path);
/// Removes a file if it exists.
void RemoveFile(const std::string& path);
/// Whole contents of a file ("" when missing).
std::string ReadFile(const std::string& path);
/// Writes a file whole with the given mode; returns 0 or -1.
int WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);
bool FileExists(const std::string& path);
/// The lines of `text` without their newlines; an unterminated tail is a
/// line too.
std::vector<std::string> Lines(const std::string& text);
/// The lines of `text` (as Lines) that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

/// Creates the sandbox root's directories and empties the data directory.
void ResetRoot();

/// Runs in the child of a started program just before exec (to change its
/// identity, say); a non-zero result ends that child with status 126.
using ChildSetup = int (*)();

/// Result of running a program to its end.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long max_rss_kb = -1;  // the program's peak resident memory
};
/// Runs `argv` (argv[0] a path), feeding `input` on standard input.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                     int timeout_sec = 30, ChildSetup setup = nullptr);

/// A TCP port free on every local address, as the agent binds it (bound
/// and released), taken below the ephemeral range so that no outgoing
/// connection of another program takes it meanwhile. -1 when none is found.
int FreePort();

/// A program started in the background with its output in files.
struct Process {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
  /// Its peak resident memory, once WaitProcess has seen it end.
  long max_rss_kb = -1;
};
/// Starts `argv`; standard output and error go to files under the root.
Process StartProcess(const std::vector<std::string>& argv, ChildSetup setup = nullptr);
/// Waits up to `timeout_ms` for the process to end; returns its exit
/// status (128 + signal if killed), or -1 when it is still running.
int WaitProcess(Process& p, int timeout_ms);
/// SIGTERM, then SIGKILL after a grace period; returns the status.
int StopProcess(Process& p);

/// Stops a started process (StopProcess) at the end of its scope if it still
/// runs, so that a failed assertion leaves no process behind.
class StopOnExit {
 public:
  explicit StopOnExit(Process& p) : p_(p) {}
  ~StopOnExit() {
    if (p_.pid > 0) StopProcess(p_);
  }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  Process& p_;
};

/// Waits up to `timeout_ms` until 127.0.0.1:port accepts a connection.
/// Returns 0 then, -2 when the process `pid` (if > 0) ended first (it is
/// reaped), -1 at the time-out.
int WaitForPort(int port, pid_t pid, int timeout_ms);

/// Starts `agent -d -n port args...` and waits until the port accepts.
/// The pid is -1 when the agent ended before it did.
Process StartAgent(int port, const std::vector<std::string>& extra = {},
                   ChildSetup setup = nullptr);

/// Connects from `source` (127.0.0.x) to 127.0.0.1:port, or from an IPv6
/// `source` ("::1") to [::1]:port; -1 on failure.
/// The descriptor has 10-second send and receive time-outs.
int Connect(int port, const char* source = "127.0.0.1");
/// Reads exactly n bytes (or until EOF/timeout); returns what was read.
std::string ReadN(int fd, size_t n);
/// Reads until the peer closes or the time-out passes.
std::string ReadAll(int fd, int timeout_ms = 2000);
/// Reads whatever arrives within `timeout_ms` after the first byte.
std::string ReadSome(int fd, int timeout_ms = 2000);
/// True when the peer has closed (EOF) within timeout_ms.
bool PeerClosed(int fd, int timeout_ms = 2000);
/// A whole, empty session: connects, reads the greeting, closes its own
/// side and waits for the agent to close the connection. True when both
/// the greeting and the close came.
bool EmptySession(int port, const char* source = "127.0.0.1");
/// Sends all of `data`; returns 0 or -1.
int SendAll(int fd, const std::string& data);

/// Process ids of the zombie children of `parent`.
std::vector<pid_t> ZombieChildren(pid_t parent);
/// Process ids of the children of `parent` that have not ended yet.
std::vector<pid_t> LiveChildren(pid_t parent);
/// The live children of `parent` under a system-call filter: the agent's
/// session forker, not the forker source beside it.
std::vector<pid_t> SandboxedChildren(pid_t parent);
/// Process ids of the session processes of the agent `agent`: the children
/// of its children (the session forker's), live ones or, with `zombies`,
/// the ended ones nobody has reaped.
std::vector<pid_t> SessionProcesses(pid_t agent, bool zombies = false);

}  // namespace testing_support
