# What the maintenance scripts share; the build writes it into each of
# them, so that every installed script stands alone and an edited one
# never depends on a helper that an upgrade changed.
#
# The agent runs a script as root with the manager's address, then the
# command's words, as arguments (never through a shell), and relays its
# standard output and error to the manager line by line. Every word after
# the address is the manager's: none reaches a program but a package name
# that passed the checks below, and always after "--".
#
# Exit status: 0 done; 1 the job failed or could not be done (the last
# line says why); 64 an argument was refused and nothing was done. scan
# has statuses of its own (see there).

prog=${0##*/}

say() { printf '%s: %s\n' "$prog" "$*"; }
warn() { printf '%s: %s\n' "$prog" "$*" >&2; }
fail() {
  warn "$*"
  exit 1
}
refuse() {
  warn "$*"
  exit 64
}

# A package name as Debian's policy has it: two or more of a-z, 0-9, "+",
# "-" and ".", beginning with a letter or a digit. Spelled out rather than
# as ranges, which some shells read by locale.
valid_name() {
  case $1 in
  [abcdefghijklmnopqrstuvwxyz0123456789]?*) ;;
  *) return 1 ;;
  esac
  case $1 in
  *[!abcdefghijklmnopqrstuvwxyz0123456789+.-]*) return 1 ;;
  esac
}

# An architecture: amd64, arm64, i386, all...
valid_arch() {
  case $1 in
  [abcdefghijklmnopqrstuvwxyz0123456789]*) ;;
  *) return 1 ;;
  esac
  case $1 in
  *[!abcdefghijklmnopqrstuvwxyz0123456789-]*) return 1 ;;
  esac
}

# A version: [epoch:]upstream[-revision], from letters, digits and
# ".+~:-", beginning with a letter or a digit.
valid_version() {
  case $1 in
  [ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789]*) ;;
  *) return 1 ;;
  esac
  case $1 in
  *[!ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.+~:-]*) return 1 ;;
  esac
}

# valid_package WORD [version]: NAME or NAME:ARCH, and with "version" also
# NAME=VERSION and NAME:ARCH=VERSION.
valid_package() {
  vp_spec=${1%%=*}
  if [ "$vp_spec" != "$1" ]; then
    [ "${2:-}" = version ] || return 1
    valid_version "${1#*=}" || return 1
  fi
  vp_name=${vp_spec%%:*}
  if [ "$vp_name" != "$vp_spec" ]; then
    valid_arch "${vp_spec#*:}" || return 1
  fi
  valid_name "$vp_name"
}

# check_packages [version] WORD...: refuses the command, before anything
# is done, at the first word that is not a package as valid_package takes
# it.
check_packages() {
  cp_form=
  if [ "${1:-}" = version ]; then
    cp_form=version
    shift
  fi
  for cp_word in "$@"; do
    valid_package "$cp_word" "$cp_form" && continue
    if [ -n "$cp_form" ]; then
      refuse "refused '$cp_word': not a package (NAME, NAME:ARCH or NAME=VERSION; a name is two or more of a-z 0-9 + - ., beginning with a letter or digit)"
    fi
    refuse "refused '$cp_word': not a package (NAME or NAME:ARCH; a name is two or more of a-z 0-9 + - ., beginning with a letter or digit)"
  done
}

no_arguments() {
  [ $# -eq 0 ] || refuse "takes no arguments; refused: $*"
}

# apt-get as a script must run it: no question asked, local changes to
# configuration files kept (dpkg's conffiles and ucf's), no mail or pager,
# five minutes' patience with another apt that holds the lock (a daily
# upgrade, say), never a package removed to make room for another, and
# dpkg's output as plain lines rather than through a terminal.
export DEBIAN_FRONTEND=noninteractive APT_LISTCHANGES_FRONTEND=none UCF_FORCE_CONFFOLD=1
apt_get() {
  apt-get -q -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
    -o DPkg::Lock::Timeout=300 -o APT::Get::Remove=false -o Dpkg::Use-Pty=false "$@" </dev/null
}

# The manager's address comes first; only the words after it are the
# command's.
[ $# -ge 1 ] || refuse "usage: $prog MANAGER_ADDRESS [WORD...] (the agent runs it so)"
shift
