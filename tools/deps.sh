#!/usr/bin/env bash
# Installs what the build needs on Debian 12, as root; does nothing when it
# is all there already.
#   tools/deps.sh build   compilers and libraries for the native build (with
#                         fast_float, the one library the plug-in takes)
#   tools/deps.sh all     also MinGW-w64 and the GoogleTest sources for the
#                         cross build, Wine, clang, python3-websockets, lua5.4
#                         (the example resource's scripts), the de_DE.UTF-8
#                         locale, Chromium and Node.js with the browser tests'
#                         npm packages, valgrind, iproute2 and nftables (the
#                         simulation's and the vanished peer's namespaces)
#                         and the benchmarks' peer libraries, clang-format
#                         and clang-tidy (tools/style.sh)
#   tools/deps.sh plot    the build's packages and python3-matplotlib
#   tools/deps.sh bench   the build's packages, the benchmarks' peer libraries
#                         and python3-matplotlib
#   tools/deps.sh fuzz    only what the fuzz targets need (tools/fuzz.sh):
#                         CMake, Ninja, clang with its sanitizer and libFuzzer
#                         runtime, and fast_float
set -euo pipefail
what=${1:-all}
pkgs=(cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev binutils libfast-float-dev)
if [ "$what" = fuzz ]; then pkgs=(cmake ninja-build clang libclang-rt-14-dev libfast-float-dev); fi
if [ "$what" = all ]; then
  pkgs+=(g++-mingw-w64-x86-64 googletest wine64 clang libclang-rt-14-dev python3 python3-websockets lua5.4 locales chromium valgrind)
  # The dialect's checks (tools/style.sh).
  pkgs+=(clang-format clang-tidy)
  # The benchmarks' peers (used in bench/ only, never in the plug-in).
  pkgs+=(nlohmann-json3-dev libsimdjson-dev libboost-dev libwebsocketpp-dev)
  # Network namespaces for the whole-server simulation (ip) and the vanished
  # peer's dropped packets (nft).
  pkgs+=(iproute2 nftables)
  # Node.js: Debian's, unless the machine has one already.
  command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
fi
if [ "$what" = plot ] || [ "$what" = bench ]; then pkgs+=(python3-matplotlib); fi
if [ "$what" = bench ]; then pkgs+=(nlohmann-json3-dev libsimdjson-dev libboost-dev libwebsocketpp-dev); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "deps: missing ${missing[*]}; run this as root (or install them) first" >&2
    exit 1
  fi
  echo "deps: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ "$what" = all ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  # A locale with a decimal comma, to show that message numbers do not follow it.
  if [ "$(id -u)" = 0 ]; then localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true; fi
fi
if [ "$what" = all ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  # Every package that tests/browser/package.json names must be installed: a
  # tree installed before one was added is installed again.
  absent=$(cd "$here/tests/browser" && node -e '
    const p = require("./package.json"), fs = require("fs");
    const names = Object.keys({ ...p.dependencies, ...p.devDependencies });
    console.log(names.filter((n) => !fs.existsSync(`node_modules/${n}/package.json`)).join(" "));' 2>/dev/null || echo all)
  if [ -n "$absent" ]; then
    echo "deps: npm ci in tests/browser"
    # Without the npm registry the browser tests cannot run, and the test
    # run fails (browser_tests_dependencies) saying so.
    (cd "$here/tests/browser" && npm ci --no-audit --no-fund --loglevel=error) ||
      echo "deps: npm ci failed; the browser tests cannot run and the test run will fail" >&2
  fi
fi
