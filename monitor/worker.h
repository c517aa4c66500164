// A worker: a short-lived privileged process that carries out one request
// of one session, so that the listener never waits on a registry lock or a
// script. It reports the request's end on a channel of its own to the
// listener, then answers the session: the listener so knows a session's
// request is over before the session does, and the answer follows whatever
// else the worker sent the session.
#pragma once

#include <cstdint>

#include "monitor/monitor.h"

/// A request's work: returns its RequestStatus and sets `value` (a script's
/// result). Runs in the worker with the request's checked text.
using WorkerJob = int (*)(const MonitorSession* s, uint32_t command, const char* text,
                          int32_t* value);

/// Forks a worker for `s` that runs `job` and reports. The worker keeps only
/// descriptors 0 to 2, the session's channel, its result channel and those
/// of monitor_keep_descriptor; it ignores SIGINT, SIGTERM and SIGHUP, so
/// that a stop of the listener lets it finish (a script of an upgrade that
/// restarts the agent must end its work). Sets s->worker and
/// s->worker_result. Returns
/// 0, or -1 (logged) when no worker could be started.
[[nodiscard]] int StartWorker(MonitorSession* s, WorkerJob job, uint32_t command, const char* text);

/// In a worker's job: once the session has its answer, the worker closes
/// the session's side of the channel (shutdown for writing), so that it can
/// ask nothing more.
void monitor_end_after_reply();

/// Adds `fd` to the descriptors every worker keeps (the log's).
void monitor_keep_descriptor(int fd);
