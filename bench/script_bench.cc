// The cost of RunScript over starting the same silent script directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/globals.h"
#include "common/paths.h"
#include "log/log.h"
#include "monitor/script.h"
#include "testing/test_support.h"

extern char** environ;

namespace {

const std::string kScript = std::string(kScriptDir) + "/bench";

// A script that starts the shell and ends at once, writing nothing.
bool WriteScript() {
  static const bool ok = [] {
    if (testing_support::MakeDirs(kScriptDir) != 0) return false;
    unlink(kScript.c_str());
    int fd = open(kScript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return false;
    static const char kBody[] = "#!/bin/sh\nexit 0\n";
    bool written = write(fd, kBody, sizeof kBody - 1) == sizeof kBody - 1;
    return close(fd) == 0 && written;
  }();
  return ok;
}

void BM_SpawnAndWait(benchmark::State& state) {
  if (!WriteScript()) return state.SkipWithError("cannot write the script");
  signal(SIGCHLD, SIG_DFL);  // our own waitpid collects the child
  char* const argv[] = {const_cast<char*>(kScript.c_str()), const_cast<char*>("127.0.0.1"),
                        nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, kScript.c_str(), nullptr, nullptr, argv, environ) != 0)
      return state.SkipWithError("posix_spawn failed");
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || status != 0) return state.SkipWithError("script failed");
  }
}
BENCHMARK(BM_SpawnAndWait)->Unit(benchmark::kMicrosecond);

void BM_RunScript(benchmark::State& state) {
  if (!WriteScript()) return state.SkipWithError("cannot write the script");
  log_mask = 0;  // measure the runner, not the log
  command_timeout = 3600;
  // As in a worker: default signal actions (the runner sets its own).
  const char* argv[] = {"update", "127.0.0.1", "", nullptr};
  for (auto _ : state) {
    if (RunScript(kScript.c_str(), argv) != 0) return state.SkipWithError("script failed");
  }
}
BENCHMARK(BM_RunScript)->Unit(benchmark::kMicrosecond);

// For scale: the same script through the shell and a pipe, as popen runs it.
void BM_PopenThroughShell(benchmark::State& state) {
  if (!WriteScript()) return state.SkipWithError("cannot write the script");
  signal(SIGCHLD, SIG_DFL);
  std::string line = kScript + " 127.0.0.1 ";
  char buf[kOutputLineSize];
  for (auto _ : state) {
    FILE* p = popen(line.c_str(), "re");
    if (p == nullptr) return state.SkipWithError("popen failed");
    while (fgets(buf, sizeof buf, p) != nullptr) {
    }
    if (pclose(p) != 0) return state.SkipWithError("script failed");
  }
}
BENCHMARK(BM_PopenThroughShell)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
