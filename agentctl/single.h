// Talking to one agent: one command, or a session of commands read from
// standard input.
#pragma once

#include "agentctl/args.h"

/// Sends `command` to the agent of `opt.target` and prints its reply.
/// Returns the exit status: 0 OK, 1 ERR, 2 failure.
int run_single(const Options& opt, const char* command);

/// Sends every command line of standard input in one session, each after
/// the reply to the one before. Returns 2 if any failed, else 1 if any
/// reply was ERR, else 0.
int run_session(const Options& opt);
