// The manager session run in each forked session process: the greeting
// with the session key and the receive loop.
#pragma once

#include <cstddef>

#include "cipher/key.h"
#include "protocol/limits.h"

/// Serves the connection in Acc for the manager named by its address text.
/// Returns 0 when the session ends by itself; a time limit ends the process.
int Agent(const char* manager);

/// Enciphers `text` with `tables` and sends it on Acc with no line end.
/// Returns the send's result.
int SendPacket(const KeyTables* tables, const char* text);
