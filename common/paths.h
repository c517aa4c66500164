// The fixed paths of the installation. AGENT_ROOT (a build setting, empty
// in production) stands in front of each; nothing at run time moves them.
#pragma once

#include "common/config.h"

inline constexpr char kDataDir[] = AGENT_ROOT "/opt/feltwig/agent/data";
inline constexpr char kRegistryPath[] = AGENT_ROOT "/opt/feltwig/agent/data/manager.dat";
inline constexpr char kRegistryNewPath[] = AGENT_ROOT "/opt/feltwig/agent/data/manager_new.dat";
inline constexpr char kRegistryBackupPath[] = AGENT_ROOT "/opt/feltwig/agent/data/manager.dat.bak";
inline constexpr char kScriptDir[] = AGENT_ROOT "/opt/feltwig/agent/script";
inline constexpr char kDefaultLogPath[] = AGENT_ROOT "/var/opt/feltwig/log/qelv_agent.log";
