// The fixed paths of the installation. AGENT_ROOT (a build setting, empty
// in production) stands in front of each; nothing at run time moves them,
// except in a test build, where each test may give the programs it runs a
// root of its own below AGENT_ROOT.
#pragma once

#include <cstddef>

#include "common/config.h"

#define AGENT_DATA_DIR "/opt/feltwig/agent/data"
#define AGENT_SCRIPT_DIR "/opt/feltwig/agent/script"
#define AGENT_LOG_PATH "/var/opt/feltwig/log/qelv_agent.log"
// The root directory of the session processes: empty, root's alone.
#define AGENT_EMPTY_DIR "/var/opt/feltwig/empty"
// The managers allowed to connect, one a line: `agent --enroll` adds to it,
// the package passes it with -A.
#define AGENT_ALLOW_FILE "/etc/agent/managers.allow"
// The TLS folder `agent --enroll` pins a manager's key in, unless -T names
// another.
#define AGENT_TLS_DIR "/etc/agent-tls"
// The running listener's process id, for `agent --enroll` to signal.
#define AGENT_PID_FILE "/run/qelv_agent.pid"

#if AGENT_TEST_ROOTS
/// Room for a path under a test's root.
inline constexpr std::size_t kTestPathSize = 1024;
/// The paths below the root in force: AGENT_TEST_ROOT from the environment
/// when it names a directory below AGENT_ROOT, AGENT_ROOT otherwise. Filled
/// before any other static initialiser runs.
extern char kDataDir[kTestPathSize];
extern char kRegistryPath[kTestPathSize];
extern char kRegistryNewPath[kTestPathSize];
extern char kRegistryBackupPath[kTestPathSize];
extern char kScriptDir[kTestPathSize];
extern char kDefaultLogPath[kTestPathSize];
extern char kEmptyDir[kTestPathSize];
extern char kAllowFilePath[kTestPathSize];
extern char kTlsDir[kTestPathSize];
extern char kPidPath[kTestPathSize];
/// The root in force, as above.
const char* TestRoot();
#else
inline constexpr char kDataDir[] = AGENT_ROOT AGENT_DATA_DIR;
inline constexpr char kRegistryPath[] = AGENT_ROOT AGENT_DATA_DIR "/manager.dat";
inline constexpr char kRegistryNewPath[] = AGENT_ROOT AGENT_DATA_DIR "/manager_new.dat";
inline constexpr char kRegistryBackupPath[] = AGENT_ROOT AGENT_DATA_DIR "/manager.dat.bak";
inline constexpr char kScriptDir[] = AGENT_ROOT AGENT_SCRIPT_DIR;
inline constexpr char kDefaultLogPath[] = AGENT_ROOT AGENT_LOG_PATH;
inline constexpr char kEmptyDir[] = AGENT_ROOT AGENT_EMPTY_DIR;
inline constexpr char kAllowFilePath[] = AGENT_ROOT AGENT_ALLOW_FILE;
inline constexpr char kTlsDir[] = AGENT_ROOT AGENT_TLS_DIR;
inline constexpr char kPidPath[] = AGENT_ROOT AGENT_PID_FILE;
#endif
