# The Debian packages this project needs, in one place. Sourced by
# scripts/run-example.sh (QX_BUILD_PACKAGES) and scripts/test.sh (all).
#
#   QX_BUILD_PACKAGES  build the collectors, qx_dump and qx_load (libcurl)
#   QX_TEST_PACKAGES   the whole test suite on top: GoogleTest, Google
#                      Benchmark, clang with its sanitizer and fuzzer
#                      runtimes, softflowd and pmacct as real exporters, and the tools
#                      that build, install and check the Debian package
#                      (dpkg-shlibdeps, file, adduser, acl, man), and headless
#                      Chromium to render the pictures qx_dump draws, strace
#                      to see the dump writer sync before and after publishing;
#                      ClickHouse server and client, ZooKeeper with a Java
#                      runtime and nfdump for qx_load's tests and benchmark,
#                      openssl to make the TLS test's private CA,
#                      libseccomp-dev and systemd-analyze (systemd) for the sandbox test, and
#                      the node exporter and promtool (prometheus) that read
#                      the stats files; ccache, so that a rebuild on the
#                      same machine (another clone, CI) compiles only what changed
QX_BUILD_PACKAGES="cmake ninja-build g++ libcurl4-openssl-dev"
QX_TEST_PACKAGES="$QX_BUILD_PACKAGES clang libclang-rt-14-dev libgtest-dev libgmock-dev
  libbenchmark-dev softflowd pmacct dpkg-dev file adduser acl man-db python3 chromium strace
  clickhouse-server clickhouse-client zookeeper default-jre-headless nfdump curl openssl
  libseccomp-dev systemd prometheus-node-exporter prometheus ccache"

# qx_ensure_packages PKG...: installs the packages that are missing. As root
# through apt-get; otherwise prints the one command to run and fails.
qx_ensure_packages() {
  local missing="" p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them, then run this again:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y$missing" >&2
    return 1
  fi
  echo "== installing:$missing"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
}

# qx_use_ccache: compiles through ccache when it is there (CMake reads the
# launcher from the environment). Paths are taken relative to the tree and the
# build directory is left out of the hash, so a fresh clone elsewhere reuses
# what an earlier build compiled; the output is the compiler's own either way.
qx_use_ccache() {
  command -v ccache >/dev/null 2>&1 || return 0
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
}

# qx_phase NAME COMMAND...: runs the command and adds "NAME SECONDS" to the
# file QX_PHASE_TIMES names (when set); the command's status is kept.
qx_phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  [ -n "${QX_PHASE_TIMES:-}" ] && echo "$name $((SECONDS - start))" >>"$QX_PHASE_TIMES"
  return $rc
}

# qx_print_phases FILE: the phase times gathered in FILE, and their sum.
qx_print_phases() {
  [ -s "$1" ] || return 0
  echo "== phase times"
  awk '{ s = $NF; $NF = ""; sub(/ $/, ""); printf "  %-16s %4dm%02ds\n", $0, s / 60, s % 60; t += s }
       END { printf "  %-16s %4dm%02ds\n", "total", t / 60, t % 60 }' "$1"
}
