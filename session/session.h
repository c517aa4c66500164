// The manager session run in each forked session process.
#pragma once

/// Serves the connection in Acc for the manager named by its address text.
/// Returns 0 when the session ends by itself.
int Agent(const char* manager);
