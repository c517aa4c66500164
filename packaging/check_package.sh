#!/usr/bin/env bash
# Builds the Debian packages, agent and agentctl, in their own release
# build (build-release/, no test root) and checks them: their fields and
# contents, an installation into a throwaway root with dpkg --root
# (maintainer scripts included, which must start nothing there and say so)
# that makes the agent's key once, the shipped options serving a manager
# that pins it, the installed unit with systemd-analyze, and that the
# installed programs and the packages name one version. What needs a
# running systemd is tried in packaging/box_test.sh.
#   packaging/check_package.sh                       build, package, check
#   packaging/check_package.sh AGENT.deb AGENTCTL.deb  check packages built already
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check_package: $*" >&2
  exit 1
}
. ./tools/deps.sh
need_deps
need_package_deps
for tool in dpkg-deb dpkg systemd-analyze lintian; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/deps.sh installs it)"
done

deb=${1:-}
ctl_deb=${2:-}
if [ -z "$deb" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release
  rm -f build-release/agent_*.deb build-release/agentctl_*.deb
  (cd build-release && cpack -G DEB >/dev/null)
  deb=$(ls build-release/agent_*.deb)
  ctl_deb=$(ls build-release/agentctl_*.deb)
fi
[ -f "$deb" ] || fail "no package $deb"
[ -f "$ctl_deb" ] || fail "no agentctl package ${ctl_deb:-(none named)}"
echo "== $deb $ctl_deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Fields.
field() { dpkg-deb -f "$deb" "$1"; }
ctl_field() { dpkg-deb -f "$ctl_deb" "$1"; }
[ "$(field Package)" = agent ] || fail "package name $(field Package)"
[ "$(ctl_field Package)" = agentctl ] || fail "package name $(ctl_field Package)"
version=$(field Version)
[ "$(ctl_field Version)" = "$version" ] || fail "agentctl is $(ctl_field Version), agent $version"
# agent-tls and agentctl link the system's OpenSSL, so that its updates reach them.
for depends in "$(field Depends)" "$(ctl_field Depends)"; do
  case "$depends" in *libc6*libssl3* | *libssl3*libc6*) ;; *) fail "Depends lacks libc6 or libssl3: $depends" ;; esac
done
# Nothing that a minimal system would pull a mail server in for.
[ -z "$(field Recommends)" ] || fail "agent recommends $(field Recommends)"
case "$(field Suggests)" in *logrotate*) ;; *) fail "agent does not suggest logrotate" ;; esac
# agentctl takes over the file of the agent package before the split.
for relation in Replaces Breaks; do
  [ "$(ctl_field "$relation")" = "agent (<< 2.3-2)" ] || fail "agentctl $relation: $(ctl_field "$relation")"
done
info=$(dpkg-deb -I "$deb")
grep -q ' postinst' <<<"$info" || fail "no postinst"
for s in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$s" >"$work/$s"
  sh -n "$work/$s" || fail "$s is not valid sh"
done
# agentctl starts nothing, so it has no maintainer scripts.
! dpkg-deb --ctrl-tarfile "$ctl_deb" | tar -t | grep -qE 'post|pre' || fail "agentctl has maintainer scripts"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
scripts="update upgrade scan download rollback setup version"
for c in /etc/default/agent /etc/logrotate.d/agent $(printf '/opt/feltwig/agent/script/%s ' $scripts); do
  grep -qx "$c" <<<"$conffiles" || fail "$c is not a conffile"
done

# Contents: every path we promise, each in its package, and nothing under
# /usr/local or in the build tree.
dpkg-deb -c "$deb" >"$work/contents"
dpkg-deb -c "$ctl_deb" >"$work/ctl_contents"
has() {  # listing, path
  # The unit's folder is /lib or /usr/lib, as the prefix puts it.
  grep -q " $2\$" "$1" || grep -q " ${2/#.\/lib\//./usr/lib/}\$" "$1"
}
for p in ./usr/sbin/agent ./usr/sbin/agent-tls ./lib/systemd/system/agent.service \
  ./usr/lib/tmpfiles.d/agent.conf ./etc/logrotate.d/agent ./etc/default/agent \
  ./usr/share/man/man8/agent.8.gz ./usr/share/doc/agent/copyright \
  ./usr/share/doc/agent/changelog.Debian.gz ./usr/share/doc/agent/protocol.md; do
  has "$work/contents" "$p" || fail "agent misses $p"
done
for s in $scripts; do
  grep -q "^-rwxr-xr-x root/root .* ./opt/feltwig/agent/script/$s\$" "$work/contents" ||
    fail "the $s script is missing or not executable: $(grep "script/$s" "$work/contents")"
done
for p in ./usr/bin/agentctl ./usr/share/man/man1/agentctl.1.gz ./usr/share/doc/agentctl/copyright \
  ./usr/share/doc/agentctl/changelog.Debian.gz; do
  has "$work/ctl_contents" "$p" || fail "agentctl misses $p"
done
! has "$work/contents" ./usr/bin/agentctl || fail "agent carries agentctl"
! grep -q 'agent.service\|/sbin/\|/etc/' "$work/ctl_contents" || fail "agentctl carries the agent's files"
! grep -q ' ./usr/local/' "$work/contents" "$work/ctl_contents" || fail "files under /usr/local"

# Runs a command of the installed package as on a host it is installed on:
# in a mount namespace of its own that shows the root's programs at their
# places (the plain agent runs the agent-tls of the place it was built
# for), the root's accounts (the _agent user), and empty /opt and /var/opt,
# so that it touches nothing of this machine's.
installed_ns='root=$1 && shift &&
  mount --bind "$root/usr/sbin" /usr/sbin &&
  { [ ! -f "$root/etc/passwd" ] || { mount --bind "$root/etc/passwd" /etc/passwd &&
    mount --bind "$root/etc/group" /etc/group; }; } &&
  mount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs /var/opt && exec "$@"'
# unshare and sh exec what they run: started in the background, $! is the
# command's own pid.
as_installed() { unshare --mount --propagation private sh -c "$installed_ns" sh "$root" "$@"; }

# Installed into a throwaway root as dpkg would on a chroot: the maintainer
# scripts run outside it with DPKG_ROOT set, and must neither fail nor
# touch this machine's systemd.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
install_deb() {
  dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
    --log=/dev/null -i "$deb" "$ctl_deb" >"$work/dpkg.out" 2>&1 || {
    cat "$work/dpkg.out" >&2
    fail "dpkg --root install failed"
  }
}
install_deb
for p in agent agentctl; do
  grep -q '^Status: install ok installed' <<<"$(dpkg --root="$root" -s $p)" || fail "$p not configured"
done
# It says that it started nothing, and how a manager is put in charge.
grep -q "agent: installed into $root, so not started" "$work/dpkg.out" ||
  fail "the installation did not say that it started nothing: $(cat "$work/dpkg.out")"
grep -q 'agent: to put a manager in charge' "$work/dpkg.out" ||
  fail "the installation did not say how to enroll a manager"

# The installation made the agent's key, readable by root only, and said
# its fingerprint; installed again (an upgrade), the package keeps it.
tls="$root/etc/agent-tls"
[ "$(stat -c '%a %U' "$tls" "$tls/agent.key")" = "$(printf '700 root\n600 root')" ] ||
  fail "the agent's key: $(stat -c '%a %U %n' "$tls" "$tls/agent.key" 2>&1)"
fingerprint=$(as_installed /usr/sbin/agent -K "$tls")
grep -q "the agent's key is $fingerprint" "$work/dpkg.out" ||
  fail "the installation did not show the key's fingerprint: $(cat "$work/dpkg.out")"
key_sum=$(sha256sum <"$tls/agent.key")
install_deb
[ "$(sha256sum <"$tls/agent.key")" = "$key_sum" ] || fail "an upgrade replaced the agent's key"
! grep -q 'agent: to put a manager in charge' "$work/dpkg.out" ||
  fail "an upgrade repeated the enrolment steps"
[ "$(as_installed /usr/sbin/agent -K "$tls")" = "$fingerprint" ] || fail "the key's fingerprint changed"
# deb-systemd-helper enabled it inside the root, as on a real host.
if command -v deb-systemd-helper >/dev/null; then
  [ -L "$root/etc/systemd/system/multi-user.target.wants/agent.service" ] ||
    fail "service not enabled in the root"
fi
! grep -q 'not stripped' <<<"$(file "$root"/usr/sbin/agent* "$root/usr/bin/agentctl")" ||
  fail "binaries are not stripped"
# The plain agent needs no library; its twin links OpenSSL, and the agent
# finds it beside itself: a missing certificate is the twin's own message.
! readelf -d "$root/usr/sbin/agent" | grep -q NEEDED || fail "the plain agent links libraries"
readelf -d "$root/usr/sbin/agent-tls" | grep -q 'NEEDED.*libssl' || fail "agent-tls lacks OpenSSL"
tls_status=0
as_installed /usr/sbin/agent -d -i 127.0.0.1 -n $((20000 + $$ % 20000)) -T "$work/no-tls" \
  2>"$work/tls.err" || tls_status=$?
[ "$tls_status" = 13 ] && grep -q "cannot read $work/no-tls/agent.crt" "$work/tls.err" ||
  fail "agent -T did not run agent-tls (status $tls_status: $(cat "$work/tls.err"))"

# The runtime folders, as systemd-tmpfiles makes them at boot (the
# accounts it names come from this machine), and the sessions' user, as
# systemd-sysusers makes it.
cp /etc/passwd /etc/group "$root/etc/"
systemd-tmpfiles --root="$root" --create agent.conf || fail "systemd-tmpfiles --create"
systemd-sysusers --root="$root" agent.conf || fail "systemd-sysusers"
grep -q '^_agent:[^:]*:[0-9]*:[0-9]*:[^:]*:/nonexistent:/usr/sbin/nologin$' "$root/etc/passwd" ||
  fail "no _agent user: $(grep _agent "$root/etc/passwd")"
for want in "700 root root opt/feltwig/agent/data" "755 root root opt/feltwig/agent/script" \
  "750 root adm var/opt/feltwig/log" "640 root adm var/opt/feltwig/log/qelv_agent.log" \
  "755 root root var/opt/feltwig/empty"; do
  got=$(cd "$root" && stat -c '%a %U %G %n' "${want##* }")
  [ "$got" = "$want" ] || fail "runtime folder: $got, not $want"
done

unit=
for u in "$root"/lib/systemd/system/agent.service "$root"/usr/lib/systemd/system/agent.service; do
  [ -f "$u" ] && unit=$u
done
[ -n "$unit" ] || fail "no unit installed"
grep -q '^Documentation=man:agent(8)' "$unit" || fail "unit does not point at agent(8)"
grep -q '^EnvironmentFile=-/etc/default/agent$' "$unit" || fail "unit does not read /etc/default/agent"
grep -q '^ExecStart=/usr/sbin/agent -d \$AGENT_OPTS$' "$unit" || fail "unit ExecStart"
grep -q '^AGENT_OPTS="-i :: -a 127.0.0.1 -A /etc/agent/managers.allow -r -T /etc/agent-tls -U _agent"$' "$root/etc/default/agent" ||
  fail "/etc/default/agent does not keep the agent to the local host over TLS, on both families"
# The shipped options start the agent: its key's folder taken in the root,
# on a free loopback port (not -i ::, which would open it to every
# network here), its log in the work folder. A manager that pins the key
# is served (an unregistered one's ping: "ERR not activation").
opts=$(. "$root/etc/default/agent" && echo "$AGENT_OPTS")
allow="$root/etc/agent/managers.allow"
[ "$(stat -c '%a %U' "$root/etc/agent" "$allow")" = "$(printf '755 root\n644 root')" ] ||
  fail "the allow-list file: $(stat -c '%a %U %n' "$root/etc/agent" "$allow" 2>&1)"
opts=${opts//\/etc\/agent\/managers.allow/$allow}
port=$((20000 + ($$ + 1) % 20000))
# shellcheck disable=SC2086  # split as the unit's $AGENT_OPTS is
unshare --mount --propagation private sh -c "$installed_ns" sh "$root" \
  /usr/sbin/agent ${opts//\/etc\/agent-tls/$tls} -d -i 127.0.0.1 -n "$port" \
  -l "$work/agent.log" 2>"$work/agent.err" &
agent_pid=$!
served=
for _ in $(seq 50); do
  if reply=$("$root/usr/bin/agentctl" --known /dev/null --pin "$fingerprint" --connect-timeout 1 \
    "127.0.0.1:$port" ping 2>"$work/ctl.err") || [ -n "$reply" ]; then
    served=$reply
    break
  fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
case "$served" in
  "ERR not activation" | "OK agent alive") ;;
  *) fail "the shipped options did not serve a pinned manager: $served $(cat "$work/ctl.err" "$work/agent.err")" ;;
esac
grep -q "TLS with the certificate of $tls, key $fingerprint" "$work/agent.log" ||
  fail "the agent did not log its key: $(cat "$work/agent.log")"
grep -q '^/var/opt/feltwig/log/qelv_agent.log ' "$root/etc/logrotate.d/agent" ||
  fail "logrotate rule names another log"
grep -q '^d /opt/feltwig/agent/data *0700 ' "$root/usr/lib/tmpfiles.d/agent.conf" ||
  fail "tmpfiles entry for the data folder"
# The unit's dependencies (sysinit.target and the like) come from this
# machine; its manuals are looked up in the root, not by man on this host.
for u in /lib/systemd/system/*.target /usr/lib/systemd/system/*.target; do
  [ -e "$u" ] && cp -n "$u" "$(dirname "$unit")/"
done
for page in man8/agent.8.gz man1/agentctl.1.gz; do
  [ -f "$root/usr/share/man/$page" ] || fail "unit's Documentation= page $page is missing"
done
# ExecReload's kill, as the host's own (the root holds only the packages).
[ -e "$root/bin/kill" ] || { mkdir -p "$root/bin" && cp /bin/kill "$root/bin/kill"; }
# A setting it cannot parse is only a warning to systemd: fail on any word.
if ! systemd-analyze verify --man=no --root="$root" "${unit#"$root"}" >"$work/verify" 2>&1 ||
  [ -s "$work/verify" ]; then
  cat "$work/verify" >&2
  fail "systemd-analyze verify"
fi
systemd-analyze security --offline=true --root="$root" "${unit#"$root"}" 2>/dev/null |
  grep 'Overall exposure' || true

# One version: the package's, agent -v's, agent -b's and agentctl's.
upstream=${version%-*}
grep -q "Ver. $upstream - build $("$root/usr/sbin/agent" -b)\$" <<<"$("$root/usr/sbin/agent" -v)" ||
  fail "agent -v does not say $upstream"
if "$root/usr/bin/agentctl" --version >"$work/ctl" 2>/dev/null; then
  grep -q "$upstream" "$work/ctl" || fail "agentctl --version does not say $upstream"
fi
grep -q "^.TH AGENT 8 .*\"agent $upstream\"" <<<"$(zcat "$root/usr/share/man/man8/agent.8.gz")" ||
  fail "agent(8) names another version"

# Debian's own checks: errors and warnings fail (informational tags, such
# as the missing init.d script of a systemd-only service, do not).
lintian --allow-root --fail-on error,warning "$deb" "$ctl_deb" || fail "lintian"

# Removal and purge run their scripts cleanly too; purge takes the key away.
dpkg --root="$root" --force-script-chrootless --force-not-root --log=/dev/null -P agent agentctl \
  >"$work/dpkg.out" 2>&1 || {
  cat "$work/dpkg.out" >&2
  fail "dpkg --root purge failed"
}
[ ! -e "$tls/agent.key" ] || fail "purge left the agent's key"
[ ! -e "$root/opt/feltwig/agent/script/update" ] || fail "purge left the maintenance scripts"
echo "check_package: $deb and $ctl_deb ($version) are fine"
