// The registry lookup every connection pays before its greeting, and the
// update round trips a manager's commands cost (each ends in fsync).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/globals.h"
#include "common/paths.h"
#include "common/strings.h"
#include "log/log.h"
#include "registry/lookup.h"
#include "registry/record.h"
#include "registry/update.h"
#include "testing/test_support.h"

namespace {

// Five records. Tables are derived anew for every line read, so one key
// for all five costs what five keys would.
bool FiveRecordRegistry() {
  testing_support::MakeDirs(kDataDir);
  remove(kRegistryPath);
  log_mask = 0;
  for (int i = 1; i <= 5; ++i) {
    std::string manager = "192.168.100." + std::to_string(i);
    std::string password = "password-of-manager-" + std::to_string(i);
    if (add_manager_key(manager.c_str(), password.c_str()) != 0) return false;
  }
  return true;
}

void BM_LookupFifthRecord(benchmark::State& state) {
  if (!FiveRecordRegistry()) return state.SkipWithError("cannot write the registry");
  char password[256];
  for (auto _ : state) {
    int found = get_manager_key("192.168.100.5", password, sizeof password);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LookupFifthRecord);

void BM_LookupUnknownManager(benchmark::State& state) {
  if (!FiveRecordRegistry()) return state.SkipWithError("cannot write the registry");
  char password[256];
  for (auto _ : state) {
    int found = get_manager_key("10.1.2.3", password, sizeof password);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LookupUnknownManager);

void BM_AddThenRemove(benchmark::State& state) {
  if (!FiveRecordRegistry()) return state.SkipWithError("cannot write the registry");
  if (del_manager_key("192.168.100.5", "password-of-manager-5") != 0) {
    return state.SkipWithError("cannot make room");
  }
  for (auto _ : state) {
    if (add_manager_key("10.1.2.3", "pw") != 0 || del_manager_key("10.1.2.3", "pw") != 0) {
      return state.SkipWithError("update failed");
    }
  }
}
BENCHMARK(BM_AddThenRemove)->Unit(benchmark::kMillisecond);

void BM_ChangePassword(benchmark::State& state) {
  if (!FiveRecordRegistry()) return state.SkipWithError("cannot write the registry");
  for (auto _ : state) {
    if (chg_manager_key("192.168.100.3", "a-new-password") != 0) {
      return state.SkipWithError("update failed");
    }
  }
}
BENCHMARK(BM_ChangePassword)->Unit(benchmark::kMillisecond);

// A password check costs the same wherever the given password differs from
// the stored one: compare the time for a difference in the last of 200
// bytes with one in the first (near 1), beside the same pair for the plain
// comparison str_equal, which stops at the first difference.
std::string Differing(std::size_t at) {
  std::string given(200, 's');
  given[at] = 'x';
  return given;
}

void BM_PasswordEqual(benchmark::State& state) {
  const std::string stored(200, 's');
  const std::string given = Differing(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    bool equal = password_equal(stored.c_str(), given.c_str());
    benchmark::DoNotOptimize(equal);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PasswordEqual)->Arg(199)->Arg(0)->Arg(100);

void BM_PlainEqual(benchmark::State& state) {
  const std::string stored(200, 's');
  const std::string given = Differing(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    bool equal = str_equal(stored.c_str(), given.c_str());
    benchmark::DoNotOptimize(equal);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainEqual)->Arg(0)->Arg(199);

}  // namespace

BENCHMARK_MAIN();
