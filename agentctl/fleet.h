// Fleet mode: one command to every agent of a host list, a bounded number
// of sessions at once on non-blocking sockets, under one epoll loop in
// each of a few worker processes (workers.h).
#pragma once

#include "agentctl/args.h"

/// Sends `command` to every agent of `opt.hosts_file`, printing one result
/// per host as it finishes and a summary on standard error. Returns 0 when
/// every reply was OK, 1 when some were ERR and none failed, 2 otherwise.
int run_fleet(const Options& opt, const char* command);
