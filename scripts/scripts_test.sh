#!/bin/sh
# The maintenance scripts' checks and readers, without root or apt: the
# package-name rules, the reading of apt's simulated upgrade and of dpkg's
# log, then the built scripts run against a stand-in apt-get that records
# its arguments (a refused word must leave it uncalled; names must follow
# "--") and, for scan, plays back a simulated upgrade. shellcheck reads
# every script. The real apt is tried in the systemd box
# (packaging/box_test.sh).
#   scripts_test.sh SOURCE_DIR BUILT_SCRIPTS_DIR WORK_DIR
set -u
src=$1
built=$2
work=$3
rm -rf "$work"
mkdir -p "$work/bin"
failures=0
check() {  # what, expected, got
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}

# The parts, sourced as the scripts have them (common.sh takes the
# manager's address off the arguments).
set -- 10.0.0.2
. "$src/common.sh"
. "$src/pending.sh"
. "$src/dpkg_log.sh"

# valid_package: word, form ("" or version), expected (ok or no).
while read -r word form want; do
  [ "$form" = - ] && form=
  [ "$word" = "''" ] && word=
  if valid_package "$word" "$form"; then got=ok; else got=no; fi
  check "valid_package '$word' $form" "$want" "$got"
done <<'EOF'
hello - ok
0ad - ok
libstdc++6 - ok
g++-12 - ok
python3.11 - ok
hello:amd64 - ok
hello:all - ok
hello=2.0-1 version ok
hello:amd64=1:2.0~rc1+dfsg-1 version ok
hello=2.0-1 - no
'' - no
a - no
Hello - no
hEllo - no
-o - no
--foo - no
+x - no
.hidden - no
;rm - no
$(x) - no
`x` - no
a|b - no
a&b - no
a'b - no
foo* - no
foo? - no
foo[1] - no
../etc/passwd - no
foo/bar - no
~foo - no
naïve - no
hello: - no
:amd64 - no
hello:AMD64 - no
hello:amd64:i386 - no
hello:-x - no
hello= version no
hello=-1 version no
hello=~1 version no
hello=1=2 version no
hello=1;rm version no
hello=$(x) version no
EOF
# Words the agent never sends (it splits on blanks), but a script run by
# hand may get.
for word in 'hello world' "$(printf 'hello\tworld')" ' hello' "$(printf 'hello\nworld')"; do
  if valid_package "$word" version; then check "valid_package '$word'" no ok; fi
done

# pending_upgrades: apt-get -s upgrade as bookworm's apt writes it.
cat >"$work/simulated" <<'EOF'
Reading package lists...
Building dependency tree...
Reading state information...
Calculating upgrade...
The following packages have been kept back:
  held-a held-b
The following NEW packages will be installed:
  libnew1
The following packages will be upgraded:
  hello libssl3 linux-libc-dev
3 upgraded, 1 newly installed, 0 to remove and 2 not upgraded.
Inst hello [1.0-1] (2.0-1 Local:stable [all])
Inst libnew1 (1.2-1 Debian:12.15/oldstable [amd64])
Inst linux-libc-dev [6.1.187-1] (6.1.194-1 Debian-Security:12/oldstable-security [amd64]) []
Inst libssl3 [3.0.19-1~deb12u2] (3.0.22-1~deb12u2 Debian:12.15/oldstable, Debian-Security:12/oldstable-security [amd64])
Conf hello (2.0-1 Local:stable [all])
Conf libnew1 (1.2-1 Debian:12.15/oldstable [amd64])
Conf linux-libc-dev (6.1.194-1 Debian-Security:12/oldstable-security [amd64])
Conf libssl3 (3.0.22-1~deb12u2 Debian:12.15/oldstable, Debian-Security:12/oldstable-security [amd64])
EOF
check "pending_upgrades" "security linux-libc-dev 6.1.187-1 -> 6.1.194-1 [Debian-Security:12/oldstable-security]
security libssl3 3.0.19-1~deb12u2 -> 3.0.22-1~deb12u2 [Debian:12.15/oldstable, Debian-Security:12/oldstable-security]
upgrade hello 1.0-1 -> 2.0-1 [Local:stable]
new libnew1 1.2-1 [Debian:12.15/oldstable]
kept-back held-a
kept-back held-b" "$(pending_upgrades <"$work/simulated")"

# previous_version: name, arch, installed version, expected; read from one
# log, oldest line first.
cat >"$work/dpkg.log" <<'EOF'
2026-01-02 10:00:00 startup archives unpack
2026-01-02 10:00:01 install hello:all <none> 1.0-1
2026-01-02 10:00:01 status half-installed hello:all 1.0-1
2026-01-02 10:00:02 status installed hello:all 1.0-1
2026-02-03 11:00:00 upgrade hello:all 1.0-1 2.0-1
2026-02-04 11:00:00 upgrade hello:all 2.0-1 2.0-1
2026-01-05 09:00:00 install tool:amd64 <none> 3.0
2026-01-05 09:00:00 install tool:i386 <none> 3.0
2026-03-05 09:00:00 upgrade tool:amd64 3.0 3.1
2026-03-05 09:00:01 upgrade tool:i386 3.0 3.2
2026-01-06 09:00:00 install oldie 0.9 1.0
2026-04-01 08:00:00 upgrade flip:amd64 1 2
2026-04-02 08:00:00 upgrade flip:amd64 2 1
2026-04-03 08:00:00 upgrade flip:amd64 1 2
2026-04-04 08:00:00 upgrade flip:amd64 2 1
EOF
while read -r name arch current want; do
  got=$(previous_version "$name" "$arch" "$current" <"$work/dpkg.log" | tr ' ' _)
  check "previous_version $name $arch $current" "$want" "${got:--}"
done <<'EOF'
hello all 2.0-1 before_1.0-1_2026-02-03_11:00:00
hello all 1.0-1 new_2026-01-02_10:00:01
hello all 3.0-1 -
hell all 2.0-1 -
tool amd64 3.1 before_3.0_2026-03-05_09:00:00
tool i386 3.1 -
tool i386 3.2 before_3.0_2026-03-05_09:00:01
oldie amd64 1.0 before_0.9_2026-01-06_09:00:00
flip amd64 1 before_2_2026-04-04_08:00:00
flip amd64 2 before_1_2026-04-03_08:00:00
EOF

# The built scripts, run against a stand-in apt-get, dpkg-query and
# dpkg-deb that record their arguments, one line a call, each word in [].
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
for word in "$@"; do printf '[%s]' "$word"; done >>"$STUB_LOG"
echo >>"$STUB_LOG"
case " $* " in *" -s "*) cat "$STUB_SIMULATION" ;; esac
exit "${STUB_STATUS:-0}"
EOF
cp "$work/bin/apt-get" "$work/bin/dpkg-query"
cp "$work/bin/apt-get" "$work/bin/dpkg-deb"
chmod +x "$work/bin/"*
STUB_LOG=$work/calls
STUB_SIMULATION=$work/simulated
export STUB_LOG STUB_SIMULATION
# run SCRIPT WORD...: the script's exit status; its calls are in $STUB_LOG.
run() {
  r_script=$1
  shift
  : >"$STUB_LOG"
  PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" "$built/$r_script" 10.0.0.2 "$@" \
    >"$work/out" 2>&1
}
calls() { cat "$STUB_LOG"; }

# A refused word: status 64, nothing run, also beside good names.
for script in update download setup rollback; do
  for word in -o --foo ';rm' '$(x)' Hello 'hello world' a 'x=1;y' '*'; do
    run "$script" "$word"
    check "$script '$word' status" 64 "$?"
    check "$script '$word' ran" "" "$(calls)"
  done
done
for script in update download setup; do
  run "$script" hello ';rm -rf /'
  check "$script hello ';rm -rf /' status" 64 "$?"
  check "$script hello ';rm -rf /' ran" "" "$(calls)"
done
for script in update download; do
  run "$script" hello=1.0
  check "$script hello=1.0 status" 64 "$?"
done
for script in upgrade scan version; do
  run "$script" hello
  check "$script hello status" 64 "$?"
  check "$script hello ran" "" "$(calls)"
done
run setup
check "setup without a package" 64 "$?"
run rollback
check "rollback without a package" 64 "$?"
run rollback hello world
check "rollback of two packages" 64 "$?"
PATH="$work/bin:/usr/bin:/bin" "$built/update" >/dev/null 2>&1
check "run without the manager's address" 64 "$?"

# Good names reach apt-get after "--", as they were given.
apt_options='[-q][-y][-o][Dpkg::Options::=--force-confdef][-o][Dpkg::Options::=--force-confold][-o][DPkg::Lock::Timeout=300][-o][APT::Get::Remove=false][-o][Dpkg::Use-Pty=false]'
run update hello libstdc++6
check "update hello libstdc++6" "0 $apt_options[-o][APT::Update::Error-Mode=any][update]
$apt_options[install][--only-upgrade][--][hello][libstdc++6]" "$? $(calls)"
run setup hello:amd64=1:2.0~rc1-1 g++-12
check "setup" "0 $apt_options[install][--][hello:amd64=1:2.0~rc1-1][g++-12]" "$? $(calls)"
run download hello
check "download hello" "0 $apt_options[--download-only][install][--only-upgrade][--][hello]" "$? $(calls)"
# A failing apt-get fails the script; scan says it cannot tell.
STUB_STATUS=100
export STUB_STATUS
run update
check "update when apt-get fails" 1 "$?"
run scan
check "scan when apt-get fails" 3 "$?"
unset STUB_STATUS

# scan's status says what is pending.
while read -r fixture want; do
  case $fixture in
  none) grep -v '^Inst\|^  held\|kept back' "$work/simulated" >"$work/sim" ;;
  upgrades) grep -v 'security\|^  held\|kept back' "$work/simulated" >"$work/sim" ;;
  kept) grep -v '^Inst' "$work/simulated" >"$work/sim" ;;
  security) cp "$work/simulated" "$work/sim" ;;
  esac
  STUB_SIMULATION=$work/sim
  run scan
  check "scan with $fixture pending" "$want" "$?"
done <<'EOF'
none 0
upgrades 1
kept 1
security 2
EOF
STUB_SIMULATION=$work/simulated
run scan
head -n 1 "$work/out" | grep -q '^scan: 3 upgrades pending, 2 of them security updates, 2 kept back' ||
  check "scan's summary" "scan: 3 upgrades pending, 2 of them security updates, 2 kept back" \
    "$(head -n 1 "$work/out")"

# shellcheck: the parts and every built script (a script need not call
# every function of the shared part: SC2317 aside).
if command -v shellcheck >/dev/null; then
  shellcheck -s sh -e SC2317 "$src/common.sh" "$src/pending.sh" "$src/dpkg_log.sh" "$built"/* ||
    check shellcheck clean findings
else
  echo "shellcheck is not installed: the scripts were not linted"
fi

if [ "$failures" -ne 0 ]; then
  echo "maintenance scripts: $failures failures" >&2
  exit 1
fi
echo "maintenance scripts: ok"
