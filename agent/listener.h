// The listener's loop: accepts connections and hands each to the session
// forker, and serves the sessions' requests (the privileged side). It
// never reads a byte of a connection itself.
#pragma once

#include <sys/types.h>

/// Runs until a stop signal (then ends the process with status 0), or
/// until session forkers keep dying (then ends it with kExitForkerLost): a
/// forker that dies, or takes no hand-over for a second, is replaced by
/// one from the forker source (`source`, agent/forker.h). `forker` is the
/// listener's end of the forker's channel, `forker_pid` its process.
[[noreturn]] void MainLoop(int forker, pid_t forker_pid, int source);
