#!/usr/bin/env bash
# Builds the Debian package with the README's own commands, so the README
# cannot drift from what works: the code block under "Installing as a
# service" is run as written, except its sudo lines (installing build tools,
# the package and the units need root; package.sh does those its own way), in
# a copy of the tree without build directories, as on a fresh clone.
#
#   tests/shell/readme-deb.sh DIR   copies the tree to DIR/src, builds there,
#                                   prints the path of the package built
#
# ccache, when installed, is used through CMake's launcher variable, which
# leaves the commands themselves untouched; paths relative to the copy, so
# the next copy in another temporary directory hits the same cache entries.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:?usage: readme-deb.sh DIR}
mkdir -p "$work"
work=$(cd "$work" && pwd)

block=$(awk '/^## Installing as a service/ { s = 1; next }
             s && /^## / { exit }
             s && /^```/ { n++; if (n == 2) exit; next }
             s && n == 1' "$root/README.md")
[ -n "$block" ] || { echo "readme-deb.sh: no code block under \"Installing as a service\" in README.md" >&2; exit 1; }
# The package the README installs, relative to the tree.
deb_glob=$(sed -n 's/^sudo dpkg -i \([^ ]*\).*/\1/p' <<<"$block")
[ -n "$deb_glob" ] || { echo "readme-deb.sh: the README's block installs no package (sudo dpkg -i ...)" >&2; exit 1; }

rm -rf "$work/src"
mkdir -p "$work/src"
(cd "$root" && tar -cf - --exclude='./build*' --exclude=./out --exclude=./.git .) | tar -xf - -C "$work/src"

if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
export CCACHE_BASEDIR="$work/src" CCACHE_NOHASHDIR=1
while IFS= read -r cmd; do
  case "$cmd" in '' | '#'* | sudo\ *) continue ;; esac
  echo "\$ $cmd" >&2
  if ! (cd "$work/src" && bash -euo pipefail -c "$cmd") >"$work/step.log" 2>&1; then
    tail -n 30 "$work/step.log" >&2
    echo "readme-deb.sh: the README's step failed: $cmd" >&2
    exit 1
  fi
done <<<"$block"

# shellcheck disable=SC2086  # the README's glob, expanded here
deb=$(cd "$work/src" && ls -1 $deb_glob 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "readme-deb.sh: no package at $deb_glob after the README's steps" >&2; exit 1; }
echo "$work/src/$deb"
