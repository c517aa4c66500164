// Runs one maintenance script.
#pragma once

/// Runs the script at `path` with the arguments argv[1..] (argv[0] unused,
/// null-terminated). Returns its exit status (0 to 255), or -1.
int RunScript(const char* path, const char* const* argv);
