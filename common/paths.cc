#include "common/paths.h"

#if AGENT_TEST_ROOTS
#include <cstdio>
#include <cstdlib>
#include <cstring>

char kDataDir[kTestPathSize];
char kRegistryPath[kTestPathSize];
char kRegistryNewPath[kTestPathSize];
char kRegistryBackupPath[kTestPathSize];
char kScriptDir[kTestPathSize];
char kDefaultLogPath[kTestPathSize];
char kEmptyDir[kTestPathSize];
char kAllowFilePath[kTestPathSize];
char kTlsDir[kTestPathSize];
char kPidPath[kTestPathSize];

namespace {

char test_root[kTestPathSize / 2];

// Only a directory strictly below the build's root is taken, so that a
// test can never point the programs outside the sandbox.
bool BelowBuildRoot(const char* root) {
  std::size_t n = strlen(AGENT_ROOT);
  return n > 0 && strncmp(root, AGENT_ROOT, n) == 0 && root[n] == '/' && root[n + 1] != '\0' &&
         strstr(root, "/..") == nullptr && strlen(root) < sizeof test_root;
}

void FillPaths() {
  const char* env = getenv("AGENT_TEST_ROOT");
  snprintf(test_root, sizeof test_root, "%s", env && BelowBuildRoot(env) ? env : AGENT_ROOT);
  snprintf(kDataDir, kTestPathSize, "%s" AGENT_DATA_DIR, test_root);
  snprintf(kRegistryPath, kTestPathSize, "%s" AGENT_DATA_DIR "/manager.dat", test_root);
  snprintf(kRegistryNewPath, kTestPathSize, "%s" AGENT_DATA_DIR "/manager_new.dat", test_root);
  snprintf(kRegistryBackupPath, kTestPathSize, "%s" AGENT_DATA_DIR "/manager.dat.bak", test_root);
  snprintf(kScriptDir, kTestPathSize, "%s" AGENT_SCRIPT_DIR, test_root);
  snprintf(kDefaultLogPath, kTestPathSize, "%s" AGENT_LOG_PATH, test_root);
  snprintf(kEmptyDir, kTestPathSize, "%s" AGENT_EMPTY_DIR, test_root);
  snprintf(kAllowFilePath, kTestPathSize, "%s" AGENT_ALLOW_FILE, test_root);
  snprintf(kTlsDir, kTestPathSize, "%s" AGENT_TLS_DIR, test_root);
  snprintf(kPidPath, kTestPathSize, "%s" AGENT_PID_FILE, test_root);
}

// Runs before the default-priority initialisers of every other file, which
// may build names from these paths.
struct PathFiller {
  PathFiller() { FillPaths(); }
};
__attribute__((init_priority(101))) PathFiller path_filler;

}  // namespace

const char* TestRoot() { return test_root; }
#endif
