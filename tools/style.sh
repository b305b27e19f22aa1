#!/usr/bin/env bash
# Checks that the C++ sources keep the project's one dialect, and fails
# naming every file that does not:
#   format  clang-format with .clang-format over src/, include/ and tools/
#   tidy    clang-tidy with .clang-tidy over the plug-in's sources and the
#           platform layer: the POSIX files with the native build's
#           compile_commands.json (the native preset is configured when it
#           is missing), the Windows files with the MinGW-w64 headers
# tools/style.sh [format] [tidy] runs those checks (default: both);
# tools/style.sh --fix formats the files in place instead of checking them.
# tools/test.sh runs it; tools/deps.sh all installs both tools.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
tidy=clang-tidy-14
command -v "$format" >/dev/null || format=clang-format
command -v "$tidy" >/dev/null || tidy=clang-tidy

# Files the checks leave out for now (patterns, e.g. 'src/voice*' while a
# unit is reworked on a branch of its own); none at present.
pending=()

is_pending() {
  local p
  for p in "${pending[@]}"; do
    # shellcheck disable=SC2053 # the entries are patterns
    [[ $1 == $p ]] && return 0
  done
  return 1
}

# The tracked files of the given patterns, less the pending ones.
tracked() {
  local f
  while IFS= read -r f; do
    is_pending "$f" || printf '%s\n' "$f"
  done < <(git ls-files -- "$@" | sort -u)
}

failed=()

check_format() {
  local f
  while IFS= read -r f; do
    "$format" --dry-run -Werror "$f" >/dev/null 2>&1 || failed+=("format: $f")
  done < <(tracked 'src/*.cpp' 'src/*.h' 'include/*.h' 'tools/*.cpp' 'tools/*.h')
}

fix_format() {
  tracked 'src/*.cpp' 'src/*.h' 'include/*.h' 'tools/*.cpp' 'tools/*.h' | xargs "$format" -i
}

check_tidy() {
  local db=build/native f out
  [ -f "$db/compile_commands.json" ] || cmake --preset native >/dev/null
  # The MinGW-w64 C++ headers, for the Windows files (clang's own stand in
  # for GCC's intrinsics).
  local win=(--target=x86_64-w64-mingw32 -std=c++17 -Isrc -Iinclude "-I$db/generated")
  while IFS= read -r f; do win+=(-isystem "$f"); done < <(
    echo | x86_64-w64-mingw32-g++ -xc++ -E -v - 2>&1 |
      sed -n '/#include <...> search starts here:/,/End of search list./p' | sed -n 's/^ \(.*c++.*\)$/\1/p')
  while IFS= read -r f; do
    if [[ $f == *_win32.cpp ]]; then
      out=$("$tidy" --quiet "$f" -- "${win[@]}" 2>&1) || { failed+=("tidy: $f"); printf '%s\n' "$out" >&2; }
    else
      out=$("$tidy" --quiet -p "$db" "$f" 2>&1) || { failed+=("tidy: $f"); printf '%s\n' "$out" >&2; }
    fi
  done < <(tracked 'src/*.cpp')
}

checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(format tidy)
for c in "${checks[@]}"; do
  case $c in
    format) check_format ;;
    tidy) check_tidy ;;
    --fix) fix_format ;;
    *) echo "usage: tools/style.sh [format] [tidy] | --fix" >&2; exit 2 ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "style: these files do not keep the dialect (tools/style.sh --fix formats):" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
