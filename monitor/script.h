// The runner of the installation's maintenance scripts.
#pragma once

#include <cstddef>

#include "protocol/stream.h"

/// Size of the command line recorded for a script run: at most 519
/// characters and a terminator.
inline constexpr std::size_t kCommandLineSize = 520;
/// Size of one read of script output: a line of at most 8191 bytes.
inline constexpr std::size_t kOutputLineSize = 8192;
/// Bytes of a script's output read at once: a few lines' cuts, so that a
/// chatty script costs a read, a copy and a relayed message per 32 KiB
/// rather than per line.
inline constexpr std::size_t kOutputReadSize = 4 * kOutputLineSize;

/// Seconds a session may leave relayed output untaken before the relay
/// ends (the script goes on): the session's own limit, whatever -t is.
inline constexpr int kRelayStallSeconds = 60;
/// kRelayStallSeconds (a test build may take a shorter one from
/// AGENT_TEST_RELAY_SECONDS).
int RelayStallSeconds();

/// Seconds a timed-out script's group gets between SIGTERM and SIGKILL.
inline constexpr int kKillGraceSeconds = 5;
/// RunScript's result when the script outran command_timeout.
inline constexpr int kScriptTimedOut = -2;

/// What a run does besides its result: where its output is relayed, and
/// how it ended.
struct ScriptRun {
  /// A session's channel that gets every piece of the script's output as it
  /// comes (kMsgScriptOutput), standard error's too; -1: none. RunScript
  /// sets it to -1 when a send fails or the session took nothing for
  /// RelayStallSeconds (logged): the relay ends, the script runs on. While
  /// the relay waits for room, the script's time-out still runs.
  int relay = -1;
  /// How the script ended and how long it ran: kError (ms 0) when it never
  /// started or its end is unknown.
  ScriptEnd end;
};

/// Runs the script at `path` without a shell and returns its exit status (0
/// to 255), or -1 when it is not readable and executable, its command line
/// ("path arg1 arg2 ...") would exceed 519 characters, it cannot be started
/// or it is killed by a signal. `argv` is the dispatcher's vector: argv[0]
/// (the command word) is not used, argv[1] is the manager name and is passed
/// as one argument, every later element is split at spaces and tabs into
/// one argument per word; a null entry ends it. The script runs in its own
/// process group with only descriptors 0, 1 and 2, default signal actions,
/// an empty signal mask and a fixed environment (a standard PATH of system
/// folders, HOME=/, LANG=C.UTF-8); its output lines go to standard output
/// (lines longer than kOutputLineSize - 1 bytes in cuts of that size, each
/// with a line feed). Its standard error is the caller's, unless `run`
/// relays: then it comes through a pipe too, its lines go to standard error
/// the same way, and the lines of both go to run->relay, in the order they
/// are read. command_timeout (0: none) bounds the silence before each line
/// and the wait for the script's exit once its output is closed; when it
/// passes, the group gets SIGTERM, SIGKILL kKillGraceSeconds later if
/// anything is left, a record is logged and the result is kScriptTimedOut.
/// Output is read until end of file or until the script ends; then what is
/// still in the pipe is passed on and a descendant holding the pipe is not
/// waited for. An exit or a killing signal is logged at LV_INFO with the
/// time the script ran. SIGCHLD's action and the signal mask are as before
/// on return; `run` (may be null) says how the script ended.
[[nodiscard]] int RunScript(const char* path, const char* const* argv, ScriptRun* run = nullptr);
