#!/usr/bin/env bash
# Builds everything and runs every test, in build/ with the sandbox root
# build/root (tests never touch /opt or /var).
#   ./test.sh            build and run the tests
#   CI=true ./test.sh    the same with warnings as errors
set -euo pipefail
cd "$(dirname "$0")"
. ./tools/deps.sh
need_deps
need_test_deps

build=${BUILD_DIR:-build}
jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_ROOT="$PWD/$build/root" -DAGENT_WERROR=$werror ${CMAKE_EXTRA:-} >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build" && ctest --output-on-failure -j "$jobs" ${CTEST_EXTRA:-}
