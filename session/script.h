// The runner of the installation's maintenance scripts.
#pragma once

#include <cstddef>

/// Size of the command line recorded for a script run: at most 519
/// characters and a terminator.
inline constexpr std::size_t kCommandLineSize = 520;
/// Size of one read of script output: a line of at most 8191 bytes.
inline constexpr std::size_t kOutputLineSize = 8192;

/// Runs the script at `path` without a shell and returns its exit status (0
/// to 255), or -1 when it is not readable and executable, its command line
/// ("path arg1 arg2 ...") would exceed 519 characters, it cannot be started
/// or it is killed by a signal. `argv` is the dispatcher's vector: argv[0]
/// (the command word) is not used, argv[1] is the manager name and is passed
/// as one argument, every later element is split at spaces and tabs into
/// one argument per word; a null entry ends it. The script gets only
/// descriptors 0, 1 and 2, default signal actions and an empty signal mask;
/// its output lines go to standard output. Each line re-arms the alarm with
/// command_timeout (0 arms none), so a script silent for longer ends the
/// process through the SIGALRM handler and the call never returns. Output
/// is read until end of file or until WaitChild reports the script's end;
/// then what is still in the pipe is passed on and a descendant holding the
/// pipe is not waited for. No alarm is pending afterwards. Clears
/// child_exited and reads child_status.
[[nodiscard]] int RunScript(const char* path, const char* const* argv);
