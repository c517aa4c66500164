#!/usr/bin/env bash
# The packages as an administrator meets them, under a real systemd: a
# throwaway Debian 12 machine made by the systemd-box tool (its own network
# namespace, loopback only), a local apt repository of small packages this
# test builds, and agentctl inside the box as the manager. In order:
#   install   agent and agentctl from the repository: what apt pulls in, what
#             the installation says; the box's own name does not resolve
#             (the agent's start-up check), and the unit does not loop
#   unit      start, stop, restart, its descriptor limit and use
#   log       the log's owner and mode, through a rotation
#   enroll    the newcomer's path: agent --enroll, agentctl --trust-new HOST
#             update; the manager's key pinned; the agent's key made anew
#             and forgotten by the manager
#   ipv6      the shipped dual-stack socket: a manager over ::1 too
#   reload    the allow-list edited, systemctl reload; a broken one refused
#   scripts   every maintenance script against the repository, hostile words
#   restart   a script that runs while the service restarts finishes
#   upgrade   the agent upgraded by its own update script, keeping key,
#             registry and edited scripts
#   prevent   a bad option: no restart loop
#   journal   the journal's records
#   security  systemd-analyze security's score
#   reinstall removed and installed again: key, registry, edits kept
#   purge     what stays and what goes
# Each step is a function step_NAME, run in that order; a step only needs
# the ones before it, so new ones go where they belong in the list.
#
#   packaging/box_test.sh                      build the packages, run every step
#   packaging/box_test.sh AGENT.deb AGENTCTL.deb   test packages built already
#   BOX_STEPS="install unit" packaging/box_test.sh  the first steps only
#
# Needs root and the systemd-box tool (SYSTEMD_BOX, else systemd-box on
# PATH, else ../shared/tools/systemd-box beside this checkout); without them, or when the box
# cannot be made, it says so and exits 0 (BOX_REQUIRED=1: exits 1). The
# box is BOX_NAME (default agent-test), made afresh from the tool's
# pristine image and powered off at the end (KEEP_BOX=1 leaves it up).
# Exit status: 0 passed or skipped, 1 a check failed.

# Scripts for the box go in single quotes: they expand there.
# shellcheck disable=SC2016,SC2119
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

export BOX_NAME=${BOX_NAME:-agent-test}
steps=${BOX_STEPS:-install unit log enroll ipv6 reload scripts restart upgrade prevent journal security reinstall purge}
failures=0
started=$SECONDS

skip() {
  echo "box_test: skipped: $*"
  [ "${BOX_REQUIRED:-}" = 1 ] && exit 1
  exit 0
}
ok() { echo "  ok - $*"; }
fail() {
  echo "  FAIL - $*"
  failures=$((failures + 1))
}
# check WHAT COMMAND...: ok when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
note() { echo "  $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root (the box is a container)"
box=${SYSTEMD_BOX:-$(command -v systemd-box || echo "$PWD/../shared/tools/systemd-box")}
[ -x "$box" ] || skip "no systemd-box tool (set SYSTEMD_BOX)"
. ./tools/deps.sh
need_box_deps

work=$(mktemp -d)
cleanup() {
  [ "${KEEP_BOX:-}" = 1 ] || bx down >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The tool, without the noise its process search makes when a process ends
# under it.
bx() {
  "$box" "$@" 2> >(grep -v '/proc/[0-9]*/cmdline: No such file or directory$' >&2)
}
# in_box SCRIPT [NAME ARG...]: a shell script run inside the box (with its
# $0 and arguments); its output and status.
# As the tool's "run" does, but entering the box's init directly: the tool
# looks through every process of the host on each call, which takes
# seconds on a busy host.
leader=
find_leader() {
  local nspawn
  nspawn=$(grep -lz -- "^-D\$" /proc/[0-9]*/cmdline 2>/dev/null | while read -r f; do
    tr '\0' ' ' <"$f" | grep -q "^systemd-nspawn .* -D ${BOX_DIR:-/var/lib/machines}/$BOX_NAME " &&
      echo "${f//[^0-9]/}" && break
  done)
  [ -n "$nspawn" ] || return 1
  leader=$(ps -o pid= --ppid "$nspawn" | head -n 1 | tr -d ' ')
  [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]
}
in_box() {
  if [ -n "$leader" ]; then
    nsenter -t "$leader" -m -u -i -n -p -C -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 sh -c "$@"
  else
    bx run sh -c "$@"
  fi
}
# ctl ARG...: agentctl inside the box, as root, the manager on its host.
ctl() { in_box 'exec agentctl --connect-timeout 5 "$@"' agentctl "$@"; }
unit_prop() { in_box "systemctl show --property=$1 --value agent.service"; }

# The packages.
agent_deb=${1:-}
ctl_deb=${2:-}
if [ -z "$agent_deb" ]; then
  echo "== build"
  need_deps
  need_package_deps
  cmake --preset release >/dev/null && cmake --build --preset release >/dev/null || exit 1
  rm -f build-release/agent_*.deb build-release/agentctl_*.deb
  (cd build-release && cpack -G DEB >/dev/null) || exit 1
  agent_deb=$(ls build-release/agent_*.deb)
  ctl_deb=$(ls build-release/agentctl_*.deb)
fi
version=$(dpkg-deb -f "$agent_deb" Version)

# The repository's packages: boxtest-hello 1.0 and 2.0 (with a
# configuration file), boxtest-sec 1.0 and 1.1 (1.1 from an archive named
# as a security one), boxtest-slow (its installation takes a while), and
# the agent itself once more as a later version whose scan script changed.
mkdir -p "$work/debs" "$work/pkg"
make_package() {  # name version [postinst line]
  local dir="$work/pkg/$1_$2"
  mkdir -p "$dir/DEBIAN" "$dir/usr/share/$1" "$dir/etc"
  echo "$2" >"$dir/usr/share/$1/VERSION"
  echo "greeting=$2" >"$dir/etc/$1.conf"
  echo "/etc/$1.conf" >"$dir/DEBIAN/conffiles"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: box test <box@feltwig.invalid>\nDescription: a package of the agent box test\n' \
    "$1" "$2" >"$dir/DEBIAN/control"
  if [ -n "${3:-}" ]; then
    printf '#!/bin/sh\nset -e\n%s\n' "$3" >"$dir/DEBIAN/postinst"
    chmod 755 "$dir/DEBIAN/postinst"
  fi
  dpkg-deb --root-owner-group -Zgzip -b "$dir" "$work/debs/$1_$2_all.deb" >/dev/null
}
make_package boxtest-hello 1.0
make_package boxtest-hello 2.0
make_package boxtest-sec 1.0
make_package boxtest-sec 1.1
make_package boxtest-slow 1.0 'sleep 6; touch /var/lib/boxtest-slow.done'
later="$work/pkg/agent-later"
dpkg-deb -R "$agent_deb" "$later"
sed -i "s/^Version: .*/Version: $version+box1/" "$later/DEBIAN/control"
echo '# changed by the later package' >>"$later/opt/feltwig/agent/script/scan"
(cd "$later" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$later" "$work/debs/agent_${version}+box1_amd64.deb" >/dev/null
cp "$agent_deb" "$ctl_deb" "$work/debs/"

# publish ARCHIVE DEB...: the box's repository ARCHIVE (main or security)
# holds these packages from now on; the box's lists are not refreshed.
publish() {
  local archive=$1 dir="$work/repo/$1"
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  for deb in "$@"; do cp "$work/debs/$deb" "$dir/"; done
  (cd "$dir" && apt-ftparchive packages . >Packages 2>/dev/null &&
    apt-ftparchive -o APT::FTPArchive::Release::Origin=Box \
      -o APT::FTPArchive::Release::Label="Box-$archive" \
      -o APT::FTPArchive::Release::Suite="box-$archive" release . >Release)
  tar -C "$work/repo" -c "$archive" | in_box "rm -rf /srv/repo/$archive && mkdir -p /srv/repo && tar -x -C /srv/repo"
}

# Figures.
timings=()
timed() {  # name command...
  local name=$1 t0=$SECONDS
  shift
  "$@" || fail "$name ended early"
  timings+=("$name $((SECONDS - t0)) s")
}

step_install() {
  publish main "$(basename "$agent_deb")" "$(basename "$ctl_deb")" boxtest-hello_1.0_all.deb \
    boxtest-sec_1.0_all.deb boxtest-slow_1.0_all.deb
  publish security
  # Only the local repository, as the box has no network; copy: rather
  # than file: so that apt fetches into its cache as from a mirror.
  in_box 'printf "deb [trusted=yes] copy:/srv/repo/main ./\ndeb [trusted=yes] copy:/srv/repo/security ./\n" >/etc/apt/sources.list &&
    apt-get -qq update' || fail "apt-get update of the local repository"
  # What a minimal system pulls in besides the two packages.
  local pulled
  pulled=$(in_box 'apt-get -s install agent agentctl' | awk '/^Inst /{print $2}' | tr '\n' ' ')
  note "apt installs: $pulled"
  check "agent and agentctl pull in nothing else" [ "$pulled" = "agent agentctl " ]

  in_box 'DEBIAN_FRONTEND=noninteractive apt-get -q -y install agent agentctl' >"$work/install.out" 2>&1
  sed -n 's/^/  | /; /^  | agent:/p' "$work/install.out"
  local key
  key=$(in_box 'agent -K /etc/agent-tls')
  check "the installation showed the agent's key" grep -q "the agent's key is $key" "$work/install.out"
  check "the installation said how to enroll a manager" grep -q 'agent: to put a manager in charge' "$work/install.out"
  # The box's name is not in its /etc/hosts: the agent's start-up check
  # of its own name fails, and the installation says so.
  if in_box 'getent ahosts "$(uname -n)"' >/dev/null; then
    note "the box's name resolves: the unresolved-name case is not tried"
  else
    sleep 3
    local state restarts status
    state=$(unit_prop ActiveState)
    restarts=$(unit_prop NRestarts)
    status=$(unit_prop ExecMainStatus)
    note "own name unresolved: the unit is $state, status $status, after $restarts restarts"
    check "an unresolved own name loops no restarts" [ "$restarts" = 0 ]
    if [ "$state" != active ]; then
      check "the installation said the service did not start, and why" \
        grep -q "agent: the service did not start (exit status $status" "$work/install.out"
    fi
    in_box 'echo "127.0.1.1 $(uname -n)" >>/etc/hosts && { systemctl reset-failed agent; systemctl restart agent; }'
  fi
  check "enabled" [ "$(in_box 'systemctl is-enabled agent')" = enabled ]
}

# wait_active [PID]: waits until the service is active, with a main
# process other than PID.
# shellcheck disable=SC2120
wait_active() {
  local pid
  for _ in $(seq 50); do
    pid=$(unit_prop MainPID)
    if [ "$(unit_prop ActiveState)" = active ] && [ "$pid" != 0 ] && [ "$pid" != "${1:-}" ]; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}

step_unit() {
  check "running once its name resolves" wait_active
  in_box 'systemctl stop agent'
  check "stopped" [ "$(unit_prop ActiveState)" = inactive ]
  in_box 'systemctl start agent'
  check "started" wait_active
  local pid
  pid=$(unit_prop MainPID)
  in_box 'systemctl reset-failed agent; systemctl restart agent'
  check "restarted, as a new process" wait_active "$pid"
  pid=$(unit_prop MainPID)
  check "its descriptor limit is the unit's (8448)" \
    in_box "grep -q '^Max open files  *8448  *8448 ' /proc/$pid/limits"
  # The limit counts two descriptors a session in the listener: 20
  # connections waiting for their handshake cost it one each.
  local counts
  counts=$(in_box "before=\$(ls /proc/$pid/fd | wc -l)
    python3 -c 'import socket, time
s = [socket.create_connection((\"127.0.0.1\", 505)) for _ in range(20)]
time.sleep(4)' &
    sleep 2
    echo \$before \$(ls /proc/$pid/fd | wc -l)
    wait")
  note "listener descriptors: ${counts% *} idle, ${counts#* } with 20 sessions"
  local more=$((${counts#* } - ${counts% *}))
  check "a session costs the listener at most two descriptors" [ "$more" -ge 20 ] && [ "$more" -le 40 ]
}

step_log() {
  local log=/var/opt/feltwig/log/qelv_agent.log
  check "the log is root:adm 0640 in a root:adm 0750 folder" \
    [ "$(in_box "stat -c '%U:%G %a' $log /var/opt/feltwig/log" | tr '\n' ' ')" = "root:adm 640 root:adm 750 " ]
  in_box "logrotate -f /etc/logrotate.d/agent" || fail "logrotate"
  check "its rotated copy is root:adm 0640 too" [ "$(in_box "stat -c '%U:%G %a' $log.1")" = "root:adm 640" ]
  in_box "systemctl reset-failed agent; systemctl restart agent" && wait_active
  check "the agent writes on into the rotated log" in_box "grep -q 'QELV client agent Ver' $log"
}

# ping_ok [OPTION...] HOST: the agent answers "OK agent alive".
ping_ok() {
  local reply
  reply=$(ctl "$@" ping 2>"$work/ping.err")
  [ "$reply" = "OK agent alive" ] || {
    note "ping $*: $reply $(cat "$work/ping.err")"
    return 1
  }
}

# The newcomer's path, after "apt install agent" on the agent's host and
# "apt install agentctl" on the manager's (here one host): one command on
# each side, no file edited, no fingerprint copied. Then a key pinned on
# the agent's side, the agent's key made anew and forgotten by the manager.
step_enroll() {
  local out=$work/enroll.out agent_key pid
  pid=$(unit_prop MainPID)
  # Agent side, command 2 of 2.
  in_box 'agent --enroll 127.0.0.1 </dev/null' >"$out" 2>&1 || fail "agent --enroll: $(cat "$out")"
  sed 's/^/  | /' "$out"
  agent_key=$(in_box 'agent -K /etc/agent-tls')
  check "--enroll printed the agent's key and the manager's command" \
    grep -q "this agent's key: $agent_key" "$out"
  check "--enroll said the running agent reads its files again" grep -q 'the running agent (pid' "$out"
  check "the manager is allowed, in /etc/agent/managers.allow" \
    in_box 'grep -q "^127.0.0.1 " /etc/agent/managers.allow'
  check "the agent took it live, no restart" [ "$(unit_prop MainPID)" = "$pid" ]
  # Manager side, command 2 of 2: the first update, its output shown.
  ctl --trust-new 127.0.0.1 update >"$out" 2>&1
  sed 's/^/  | /' "$out"
  check "the first update's output reaches the manager" grep -q '^OK update complete' "$out"
  check "the manager recorded the agent's key" in_box "grep -q '$agent_key' /root/.config/agentctl/known_agents"
  note "commands to a first update with output: agent side 2 (apt install agent; agent --enroll 127.0.0.1), manager side 2 (apt install agentctl; agentctl --trust-new 127.0.0.1 update)"

  # The manager's key pinned too: from then on only it gets in over TLS.
  local manager_key
  manager_key=$(ctl --make-key | tail -n 1)
  in_box "agent --enroll 127.0.0.1 --manager-key '$manager_key' </dev/null" >"$out" 2>&1 ||
    fail "agent --enroll --manager-key: $(cat "$out")"
  check "the key is pinned" in_box "grep -qx '$manager_key' /etc/agent-tls/managers.pins"
  check "the agent started again in place with the pin" wait_for_log "starts again in place"
  check "the pinned manager is served" ping_ok 127.0.0.1

  # The agent's key made anew: the manager refuses it, naming --forget;
  # forgotten, it is trusted anew.
  in_box 'rm /etc/agent-tls/agent.key /etc/agent-tls/agent.crt && agent -K /etc/agent-tls >/dev/null &&
    systemctl reload agent'
  wait_for_log "starts again in place" 2
  ctl 127.0.0.1 ping >"$out" 2>&1
  check "a changed agent key is refused, naming --forget" grep -q -- '--forget' "$out"
  ctl --forget 127.0.0.1 >"$out" 2>&1
  sed 's/^/  | /' "$out"
  check "after --forget, --trust-new records the new key" ping_ok --trust-new 127.0.0.1
  check "the manager holds the new key" \
    in_box "grep -q \"\$(agent -K /etc/agent-tls)\" /root/.config/agentctl/known_agents"
}

# wait_for_log TEXT [COUNT]: the agent's log holds TEXT COUNT times (1).
wait_for_log() {
  for _ in $(seq 50); do
    [ "$(in_box "grep -c -F '$1' /var/opt/feltwig/log/qelv_agent.log")" -ge "${2:-1}" ] && return 0
    sleep 0.2
  done
  return 1
}

# A manager over IPv6, enrolled the same way: the shipped socket takes
# both families.
step_ipv6() {
  in_box 'agent --enroll ::1 </dev/null >/dev/null' || fail "agent --enroll ::1"
  check "a manager over IPv6 (::1)" ping_ok --trust-new ::1
  check "and over IPv4 on the same socket, named 127.0.0.1" ping_ok 127.0.0.1
  check "the log names them 127.0.0.1 and ::1" \
    in_box "grep -q 'manager(127.0.0.1)' /var/opt/feltwig/log/qelv_agent.log && grep -q 'manager(::1)' /var/opt/feltwig/log/qelv_agent.log"
}

# An allow-list edited by hand, taken by systemctl reload; a broken one
# leaves the old list in force.
step_reload() {
  local pid
  pid=$(unit_prop MainPID)
  in_box 'echo "10.9.0.0/16  # the lab" >>/etc/agent/managers.allow && systemctl reload agent'
  check "systemctl reload: the new allow-list, with a record" wait_for_log "reload: the allow-list now has"
  in_box 'echo "not-an-address" >>/etc/agent/managers.allow && systemctl reload agent'
  check "a broken allow-list is not taken, and the record says why" \
    wait_for_log "reload: the allow-lists are kept as they were: /etc/agent/managers.allow: line"
  in_box "sed -i '/not-an-address/d' /etc/agent/managers.allow"
  check "the managers are served as before" ping_ok 127.0.0.1
  check "the same process throughout" [ "$(unit_prop MainPID)" = "$pid" ]
  in_box 'chmod 666 /etc/agent/managers.allow && { systemctl reset-failed agent; systemctl restart agent; }'
  sleep 2
  check "an allow-list others may write stops the start (status 13)" [ "$(unit_prop ExecMainStatus)" = 13 ]
  in_box 'chmod 644 /etc/agent/managers.allow && { systemctl reset-failed agent; systemctl restart agent; }'
  check "running again" wait_active
}

installed() { in_box "dpkg-query -W -f='\${Version}' $1 2>/dev/null"; }

# run_script OUT COMMAND [WORD...]: agentctl's reply and the script's
# output in OUT, its status returned.
run_script() {
  local out=$1
  shift
  ctl 127.0.0.1 "$@" >"$out" 2>&1
}

step_scripts() {
  local out=$work/script.out
  run_script "$out" version
  check "version: OK" grep -q '^OK version complete' "$out"
  check "version: the agent's version" grep -q "^agent: QELV client agent Ver. ${version%-*} - build" "$out"
  check "version: the release" grep -q '^os: Debian GNU/Linux 12' "$out"
  check "version: the kernel" grep -q '^kernel: Linux ' "$out"
  run_script "$out" scan
  check "scan with nothing pending: OK (status 0)" grep -q '^OK scan complete' "$out"

  run_script "$out" setup boxtest-hello boxtest-sec=1.0
  check "setup NAME NAME=VERSION installs them" [ "$(installed boxtest-hello) $(installed boxtest-sec)" = "1.0 1.0" ]
  in_box 'echo "greeting=mine" >/etc/boxtest-hello.conf'

  publish main "$(basename "$agent_deb")" "$(basename "$ctl_deb")" boxtest-hello_1.0_all.deb \
    boxtest-hello_2.0_all.deb boxtest-sec_1.0_all.deb boxtest-slow_1.0_all.deb
  publish security boxtest-sec_1.1_all.deb
  run_script "$out" update
  check "update refreshes the lists" grep -q '^OK update complete' "$out"
  run_script "$out" scan
  sed 's/^/  | /' "$out"
  check "scan with a security update pending: status 2" grep -q '^ERR 2 scan error' "$out"
  check "scan lists the security update first" \
    [ "$(grep -E '^(security|upgrade) ' "$out" | cut -d' ' -f1-2 | tr '\n' ' ')" = "security boxtest-sec upgrade boxtest-hello " ]
  run_script "$out" download
  check "download: OK" grep -q '^OK download complete' "$out"
  check "download fetches without installing" \
    in_box "ls /var/cache/apt/archives/boxtest-hello_2.0_all.deb /var/cache/apt/archives/boxtest-sec_1.1_all.deb >/dev/null"
  check "download installs nothing" [ "$(installed boxtest-hello) $(installed boxtest-sec)" = "1.0 1.0" ]
  run_script "$out" update boxtest-sec
  check "update NAME upgrades that package only" [ "$(installed boxtest-hello) $(installed boxtest-sec)" = "1.0 1.1" ]
  run_script "$out" scan
  check "scan with upgrades but no security update: status 1" grep -q '^ERR 1 scan error' "$out"
  run_script "$out" upgrade
  check "upgrade: OK" grep -q '^OK upgrade complete' "$out"
  check "upgrade upgrades the rest" [ "$(installed boxtest-hello)" = 2.0 ]
  check "upgrade keeps a locally changed configuration file" \
    in_box 'grep -qx greeting=mine /etc/boxtest-hello.conf && grep -qx greeting=2.0 /etc/boxtest-hello.conf.dpkg-dist'
  run_script "$out" scan
  check "scan once all is upgraded: OK" grep -q '^OK scan complete' "$out"

  run_script "$out" rollback boxtest-hello
  sed 's/^/  | /' "$out"
  check "rollback puts the version before back" [ "$(installed boxtest-hello)" = 1.0 ]
  run_script "$out" rollback boxtest-hello
  check "rolled back again, it goes forward" [ "$(installed boxtest-hello)" = 2.0 ]
  # Refusals: nothing before a first installation, a package not installed,
  # a version no longer in the cache.
  run_script "$out" setup boxtest-slow
  run_script "$out" rollback boxtest-slow
  check "rollback of a first installation: refused, saying why" grep -q 'its first installation' "$out"
  cat "$out" >"$work/refusals"
  run_script "$out" rollback boxtest-absent
  check "rollback of a package not installed: refused, saying why" grep -q 'it is not installed' "$out"
  cat "$out" >>"$work/refusals"
  in_box 'apt-get clean'
  run_script "$out" rollback boxtest-sec
  check "rollback without the package in the cache: refused, saying why" grep -q 'no longer in /var/cache/apt/archives' "$out"
  cat "$out" >>"$work/refusals"
  check "refusals change nothing" [ "$(installed boxtest-hello) $(installed boxtest-sec)" = "2.0 1.1" ]
  check "each refusal is the command's error reply" [ "$(grep -c '^ERR rollback error' "$work/refusals")" = 3 ]

  # Hostile words from a manager: each refused by the script, which names
  # it (the agent splits on blanks: the first piece is the one refused),
  # and nothing run.
  local before after word script refused=0 tries=0
  before=$(in_box 'wc -l </var/log/dpkg.log; ls /var/cache/apt/archives; dpkg-query -W')
  for word in -o --foo --force-yes ';touch /tmp/pwned' '$(touch /tmp/pwned)' '`touch /tmp/pwned`' \
    Boxtest-hello 'boxtest-hello|x' ../boxtest-hello 'boxtest-hello=1;x' '*' 'boxtest-hello&&x'; do
    for script in setup update download rollback; do
      tries=$((tries + 1))
      run_script "$out" "$script" -- "$word"
      if grep -q "^ERR $script error" "$out" && grep -qF "refused '${word%% *}'" "$out"; then
        refused=$((refused + 1))
      else
        note "$script -- '$word': $(tr '\n' ' ' <"$out")"
      fi
    done
  done
  for words in "setup boxtest-hello -o APT::Get::Simulate=false" "upgrade -o" "scan --all" "version x"; do
    tries=$((tries + 1))
    # shellcheck disable=SC2086  # the command and its words
    run_script "$out" ${words%% *} -- ${words#* }
    if grep -qE "^ERR ([0-9]+ )?${words%% *} error" "$out" && grep -q refused "$out"; then
      refused=$((refused + 1))
    else
      note "$words: $(tr '\n' ' ' <"$out")"
    fi
  done
  check "hostile words are refused with the command's error reply ($refused of $tries)" [ "$refused" = "$tries" ]
  after=$(in_box 'wc -l </var/log/dpkg.log; ls /var/cache/apt/archives; dpkg-query -W')
  check "hostile words change nothing" [ "$before" = "$after" ]
  check "no hostile word ran a command" in_box '! test -e /tmp/pwned'
}

step_restart() {
  # boxtest-slow's installation takes six seconds: the service restarts
  # in the middle of it.
  in_box 'apt-get -qq -y purge boxtest-slow >/dev/null; rm -f /var/lib/boxtest-slow.done
    systemd-run --quiet --unit=boxtest-slow-client --setenv=HOME=/root \
      -p StandardOutput=file:/tmp/slow.out agentctl 127.0.0.1 setup boxtest-slow'
  local running=
  for _ in $(seq 100); do
    in_box 'ps -eo args | grep -q "[b]oxtest-slow.postinst"' && running=1 && break
    sleep 0.2
  done
  check "the script is running" [ -n "$running" ]
  local pid
  pid=$(unit_prop MainPID)
  in_box 'systemctl reset-failed agent; systemctl restart agent'
  check "the service restarted meanwhile" wait_active "$pid"
  for _ in $(seq 100); do
    in_box 'systemctl is-active --quiet boxtest-slow-client' || break
    sleep 0.2
  done
  check "the script finished its work" in_box 'test -e /var/lib/boxtest-slow.done'
  check "its installation is complete" [ "$(in_box "dpkg-query -W -f='\${Status}' boxtest-slow")" = "install ok installed" ]
  check "the manager got its reply" in_box 'grep -q "^OK setup complete" /tmp/slow.out'
}

step_upgrade() {
  in_box "echo '# edited here' >>/opt/feltwig/agent/script/scan && echo '# edited here' >>/opt/feltwig/agent/script/version &&
    echo '# edited here' >>/etc/default/agent"
  local key registry pid
  key=$(in_box 'sha256sum </etc/agent-tls/agent.key')
  registry=$(in_box 'agent -m')
  pid=$(unit_prop MainPID)
  publish main "agent_${version}+box1_amd64.deb" "$(basename "$ctl_deb")" boxtest-hello_2.0_all.deb \
    boxtest-sec_1.0_all.deb boxtest-slow_1.0_all.deb
  local out=$work/upgrade.out
  run_script "$out" update agent
  sed 's/^/  | /' "$out" | grep -E 'agent:|OK|ERR' || true
  check "the agent upgraded itself, and the manager got the reply" grep -q '^OK update complete' "$out"
  check "to the later version" [ "$(installed agent)" = "$version+box1" ]
  check "the service runs as a new process" wait_active "$pid"
  check "key kept" [ "$(in_box 'sha256sum </etc/agent-tls/agent.key')" = "$key" ]
  check "registry kept" [ "$(in_box 'agent -m')" = "$registry" ]
  check "an edited script that the package changed too is kept, the package's beside it" \
    in_box 'grep -q "^# edited here" /opt/feltwig/agent/script/scan &&
      grep -q "^# changed by the later package" /opt/feltwig/agent/script/scan.dpkg-dist'
  check "an edited script is kept" in_box 'grep -q "^# edited here" /opt/feltwig/agent/script/version'
  check "the edited /etc/default/agent is kept" in_box 'grep -q "^# edited here" /etc/default/agent'
}

step_prevent() {
  in_box "cp /etc/default/agent /root/agent.default && echo 'AGENT_OPTS=\"\$AGENT_OPTS -Z\"' >>/etc/default/agent &&
    { systemctl reset-failed agent; systemctl restart agent; }"
  sleep 3
  local state restarts status
  state=$(unit_prop ActiveState)
  restarts=$(unit_prop NRestarts)
  status=$(unit_prop ExecMainStatus)
  note "a bad option: the unit is $state, status $status, after $restarts restarts"
  check "a bad option ends the service without a restart loop" [ "$state $status $restarts" = "failed 64 0" ]
  in_box 'cp /root/agent.default /etc/default/agent && { systemctl reset-failed agent; systemctl restart agent; }'
  check "running again" wait_active
}

step_journal() {
  local journal=$work/journal
  in_box 'journalctl -u agent.service -o cat --no-pager' >"$journal"
  check "the journal has the scripts' output" grep -q '^agent: QELV client agent Ver' "$journal"
  check "the journal has a start-up failure's words" grep -q 'invalid\|Invalid option' "$journal"
  check "the agent's log records the scripts' ends" \
    in_box "grep -q 'script /opt/feltwig/agent/script/version exited with status 0' /var/opt/feltwig/log/qelv_agent.log"
}

step_security() {
  local score
  score=$(in_box 'systemd-analyze security --no-pager agent.service' | grep 'Overall exposure')
  note "${score#→ }"
  timings+=("security: ${score#*agent.service: }")
  [ -n "$score" ] || fail "systemd-analyze security gave no score"
}

step_reinstall() {
  local key registry allow
  key=$(in_box 'sha256sum </etc/agent-tls/agent.key')
  registry=$(in_box 'agent -m')
  allow=$(in_box 'cat /etc/agent/managers.allow')
  # The lists first, as an administrator would: the repository has changed
  # since the box last read it (the upgrade step published a later agent).
  in_box 'apt-get -qq update && DEBIAN_FRONTEND=noninteractive apt-get -qq -y remove agent >/dev/null &&
    DEBIAN_FRONTEND=noninteractive apt-get -q -y install agent' >"$work/reinstall.out" 2>&1 ||
    fail "remove and install: $(cat "$work/reinstall.out")"
  check "running again" wait_active
  check "key kept" [ "$(in_box 'sha256sum </etc/agent-tls/agent.key')" = "$key" ]
  check "registry kept" [ "$(in_box 'agent -m')" = "$registry" ]
  check "edited scripts kept" in_box 'grep -q "^# edited here" /opt/feltwig/agent/script/version'
  check "the allow-list kept" [ "$(in_box 'cat /etc/agent/managers.allow')" = "$allow" ]
  check "the manager is served as before" [ "$(ctl 127.0.0.1 ping 2>&1)" = "OK agent alive" ]
}

step_purge() {
  in_box 'DEBIAN_FRONTEND=noninteractive apt-get -qq -y purge agent agentctl >/dev/null' || fail "purge"
  local paths stays
  paths="/etc/agent-tls/agent.key /etc/agent-tls/agent.crt /etc/agent-tls/managers.pins /etc/agent/managers.allow"
  paths+=" /etc/default/agent /etc/logrotate.d/agent /opt/feltwig/agent/script/update"
  paths+=" /opt/feltwig/agent/script/scan.dpkg-dist /opt/feltwig/agent/data/manager.dat"
  paths+=" /var/opt/feltwig/log/qelv_agent.log /var/opt/feltwig/log /usr/sbin/agent /usr/bin/agentctl"
  stays=$(in_box "for p in $paths; do [ -e \$p ] && echo \$p; done; getent passwd _agent | cut -d: -f1" | tr '\n' ' ')
  note "after purge, there stay: ${stays:-nothing}"
  check "purge takes the key, options, scripts, log and programs" \
    [ "$stays" = "/etc/agent-tls/managers.pins /opt/feltwig/agent/data/manager.dat /var/opt/feltwig/log _agent " ]
  check "no unit left" [ "$(in_box 'systemctl show --property=LoadState --value agent.service')" = not-found ]
}

echo "== box $BOX_NAME"
t0=$SECONDS
bx up --fresh >"$work/up.out" 2>&1 || skip "the box cannot be made: $(tail -n 3 "$work/up.out")"
timings+=("box up $((SECONDS - t0)) s")
find_leader || note "the box's init was not found: every command goes through the tool (slower)"
for step in $steps; do
  echo "== $step"
  timed "$step" "step_$step"
done
echo "== figures"
printf '  %s\n' "${timings[@]}" "total $((SECONDS - started)) s"
if [ "$failures" -ne 0 ]; then
  echo "box_test: $failures checks failed"
  exit 1
fi
echo "box_test: all passed"
