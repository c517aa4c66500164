# Sourced by run.sh, test.sh and packaging/check_package.sh: makes sure the
# tools they need are there, installing them with apt-get when running as
# root, otherwise naming them.
#   need_deps          building agent and agentctl
#   need_test_deps     the tests and benchmarks (GoogleTest, Google Benchmark)
#   need_package_deps  building and checking the Debian packages
#   need_box_deps      their test in a throwaway machine (packaging/box_test.sh)
install_missing() {
  [ $# -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing: $*" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >&2
  else
    echo "missing dependencies; install them with:" >&2
    echo "  sudo apt-get install $*" >&2
    exit 1
  fi
}

need_deps() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v g++ >/dev/null || missing+=(g++)
  [ -f /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)
  install_missing "${missing[@]}"
}

need_test_deps() {
  local missing=()
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev libgmock-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  # The TLS tests' second manager is written with Python's ssl module.
  command -v python3 >/dev/null || missing+=(python3)
  # The maintenance scripts' test lints them.
  command -v shellcheck >/dev/null || missing+=(shellcheck)
  install_missing "${missing[@]}"
}

need_package_deps() {
  local missing=()
  command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
  command -v systemd-analyze >/dev/null || missing+=(systemd)
  command -v deb-systemd-helper >/dev/null || missing+=(init-system-helpers)
  command -v file >/dev/null || missing+=(file)
  command -v gzip >/dev/null || missing+=(gzip)
  command -v lintian >/dev/null || missing+=(lintian)
  install_missing "${missing[@]}"
}

need_box_deps() {
  local missing=()
  # The local repository's index.
  command -v apt-ftparchive >/dev/null || missing+=(apt-utils)
  command -v nsenter >/dev/null || missing+=(util-linux)
  install_missing "${missing[@]}"
}
