#!/bin/sh
# test_root.sh ROOT PROGRAM ARGS...: runs one test program with a sandbox
# root of its own, ROOT/t/<test name> (from --gtest_filter), handed to it and
# to every program it starts in AGENT_TEST_ROOT, and agentctl's config
# folder below it. Without a filter (listing the tests) the program gets the
# shared ROOT.
root=$1
shift
name=
for arg in "$@"; do
  case $arg in
    --gtest_filter=*) name=${arg#--gtest_filter=} ;;
  esac
done
if [ -n "$name" ]; then
  safe=$(printf '%s' "$name" | tr -c 'A-Za-z0-9._-' '_')
  AGENT_TEST_ROOT="$root/t/$safe"
  # agentctl's keys and known agents: the test's own, never the user's.
  XDG_CONFIG_HOME="$AGENT_TEST_ROOT/config"
  export AGENT_TEST_ROOT XDG_CONFIG_HOME
  mkdir -p "$AGENT_TEST_ROOT" || exit 1
fi
exec "$@"
