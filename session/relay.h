// A maintenance script whose output the manager asked for ("stream"): the
// worker relays each piece of it over the session's channel as it comes,
// and the session passes each on to the manager as a frame of its own
// (protocol/stream.h), then the script's end, then the reply as always.
#pragma once

#include <cstdint>

#include "session/session.h"

/// Asks for the script of the command table's index `command` with
/// `argument`, its output relayed, and passes every piece and the end on
/// to the manager as they come. Returns the request's RequestStatus (the
/// script's result in `*value`), or -1 when the session is to end: the
/// channel failed, or the manager's connection did, or the manager took
/// nothing for command_timeout seconds (none when 0) while output waited.
int RelayScript(Session* s, uint32_t command, const char* argument, int* value);
