#!/usr/bin/env bash
# Builds the agent for a sandbox root (build/sandbox/root) and starts it in
# the foreground on port 5050, logging inside the sandbox. No root needed.
set -euo pipefail
cd "$(dirname "$0")"
. ./tools/deps.sh
need_deps

build=build/sandbox
root="$PWD/$build/root"
port=${PORT:-5050}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_ROOT="$root" \
  -DBUILD_TESTING=OFF -DAGENT_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target agent agent-tls $(test -f agentctl/CMakeLists.txt && echo agentctl)
mkdir -p "$root/opt/feltwig/agent/data" "$root/opt/feltwig/agent/script" "$root/var/opt/feltwig/log"
[ -d tools/sample-scripts ] && for s in tools/sample-scripts/*; do
  install -m 0755 "$s" "$root/opt/feltwig/agent/script/$(basename "$s")"
done

user_args=()
[ "$(id -u)" -ne 0 ] && user_args=(-u "$(id -un)")
echo "agent: sandbox root $root, port $port, log $root/var/opt/feltwig/log/qelv_agent.log"
# The sandbox's agent speaks plain text: no key to make, nothing written
# to the developer's home; agentctl, which speaks TLS unless told, says so.
echo "agent: it speaks plain text: $build/bin/agentctl --plain 127.0.0.1:$port ping"
echo "agent: Ctrl-C stops it"
exec "$build/bin/agent" -d -n "$port" "${user_args[@]}"
