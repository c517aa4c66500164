#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for
# a bounded time on its checked-in corpus (<subsystem>/fuzz_corpus/<target>).
#   tools/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build-fuzz
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_FUZZ=ON -DBUILD_TESTING=OFF -DAGENT_BENCH=OFF -DAGENT_ROOT="$PWD/$build/root" >/dev/null
cmake --build "$build" -j "$(nproc)"
mkdir -p "$build/root/opt/feltwig/agent/data" "$build/root/opt/feltwig/agent/script" "$build/root/var/opt/feltwig/log"
for target in "$build"/bin/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(find . -path "./build*" -prune -o -type d -path "*/fuzz_corpus/${name%_fuzz}" -print | head -1)
  work="$build/corpus/$name"
  mkdir -p "$work"
  echo "== fuzz $name for ${seconds}s (seed corpus: ${corpus:-none})"
  out="$build/$name.log"
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/" "$work" ${corpus:+"$corpus"} >"$out" 2>&1; then
    tail -5 "$out"
  else
    # Show the report; the input that failed is saved in $build/.
    grep -v '^#' "$out" | tail -40
    exit 1
  fi
done
