#!/usr/bin/env bash
# A build configured for a test root inside its own tree warns when it is
# given an install prefix and refuses to install; a production build
# (empty root) says nothing. Configures small throwaway builds (no
# compiling) in WORK.
#   root_guard_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}
# CMake wraps its messages: look for a phrase in the text as one line.
says() {  # file, phrase
  tr -s ' \n' '  ' <"$1" | grep -qF "$2"
}
configure() {  # build dir, extra arguments...
  local dir=$1
  shift
  cmake -S "$src" -B "$dir" -G Ninja -DBUILD_TESTING=OFF -DAGENT_BENCH=OFF "$@" >"$dir.out" 2>&1
}

test_build="$work/test"
configure "$test_build" -DAGENT_ROOT="$test_build/root" -DCMAKE_INSTALL_PREFIX=/usr ||
  fail "configure of the test build failed"
says "$test_build.out" "lies in this build tree" || fail "no warning for a test root with a prefix"
DESTDIR="$work/dest" cmake --install "$test_build" >"$work/install.out" 2>&1 &&
  fail "a test build was installed"
says "$work/install.out" "Refusing to install a test build" || fail "no refusal message"
[ -z "$(find "$work/dest" -type f 2>/dev/null)" ] || fail "files installed before the refusal"
# cpack installs each package's component alone: agentctl's is refused too.
DESTDIR="$work/dest" cmake --install "$test_build" --component agentctl >"$work/install.out" 2>&1 &&
  fail "a test build's agentctl was installed"
says "$work/install.out" "Refusing to install a test build" || fail "no refusal for agentctl's component"

prod="$work/prod"
configure "$prod" -DAGENT_ROOT= -DCMAKE_INSTALL_PREFIX=/usr || fail "configure of the production build failed"
says "$prod.out" "lies in this build tree" && fail "a production build was warned about"
grep -q "Refusing" "$prod/cmake_install.cmake" && fail "a production build would refuse to install"

[ $status -eq 0 ] && echo "root guard: ok"
exit $status
