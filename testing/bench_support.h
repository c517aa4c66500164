// Helpers for benchmark programs: yardstick servers, connections from a
// chosen loopback address, latency percentiles and a process's counters.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

/// Forks a minimal fork-per-connection server on 127.0.0.1:port: each
/// child sends the 15-byte greeting, answers one message with a fixed
/// reply, waits for the next message or the close, and exits. The server
/// reaps its children, so their CPU time and faults count in its own
/// figures. Returns the server's pid (-1 when fork fails); it runs until
/// killed.
pid_t StartForkServer(int port);

/// Forks a server on 127.0.0.1:port that accepts and closes at once,
/// nothing else. Returns its pid (-1 when fork fails); it runs until killed.
pid_t StartAcceptCloseServer(int port);

/// Forks and runs `args` (args[0] a path). Returns the pid (-1 when fork
/// fails); the program runs until killed.
pid_t ForkProgram(const std::vector<std::string>& args);

/// Forks and runs `<build>/bin/agent -d -n port -u USER extra...`, USER
/// being root when this program runs as root and "" (no change) otherwise;
/// the agent writes where this program does. Returns its pid (-1 when fork
/// fails).
pid_t ForkAgent(int port, const std::vector<std::string>& extra);

/// Connects from `source` (127.0.0.x) to 127.0.0.1:port. The descriptor
/// has a receive time-out of `timeout_s` seconds (none when 0), so that a
/// hung session fails instead of the run. -1 on failure.
int DialFrom(int port, const char* source, int timeout_s = 5);

/// What RunClients measured.
struct ClientRun {
  std::vector<double> us;  // of each session that succeeded, in no order
  int failed = 0;
  double seconds = 0;  // from the first start to the last client's end
};
/// Runs `clients` threads, each running `session` one at a time, until
/// `seconds` have passed or `max_sessions` have started in all. `session`
/// is called from every thread at once and returns its microseconds, or a
/// negative number when it failed.
ClientRun RunClients(int clients, double seconds, int max_sessions,
                     const std::function<double()>& session);

/// The `pct` percentile of `v` (sorted here): the element at index
/// size * pct / 100, the last one at most. 0 when `v` is empty.
double Percentile(std::vector<double> v, int pct);

/// The number in the field `name` of /proc/PID/status (VmRSS in kB,
/// voluntary_ctxt_switches, ...); -1 when missing.
long ProcStatusField(pid_t pid, const char* name);

/// Counters of /proc/PID/stat, of the process itself and of the children
/// it has reaped.
struct ProcStat {
  double minor_faults = 0;
  double child_minor_faults = 0;
  double cpu_s = 0;        // user and system
  double child_cpu_s = 0;  // user and system of the reaped children
};
/// Reads them; returns 0, or -1 (and leaves `out` alone) on failure.
int ReadProcStat(pid_t pid, ProcStat* out);

/// CPU time and minor page faults of a server.
struct ServerUsage {
  double cpu_ms = 0;
  double faults = 0;
};
/// Reads them for the process and its reaped children, and its live
/// children (an agent's session forker) with theirs, so that sessions
/// forked by a child count.
ServerUsage ReadServerUsage(pid_t pid);

}  // namespace testing_support
