#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang++, libFuzzer, AddressSanitizer
# and UBSan) and runs each for a bounded time, starting from its committed
# seeds (fuzz/corpus/<target>/). Fails when any target finds anything: a
# crash, a failed check, a leak, an input that takes longer than 10 s or
# more than 2 GB.
#
#   tools/fuzz.sh                       every target for 60 s, as CI runs it
#   tools/fuzz.sh --seconds 3600        a long run (or QEM_FUZZ_SECONDS=3600)
#   tools/fuzz.sh --jobs 4 fuzz_voice   chosen targets, up to 4 at a time
#   tools/fuzz.sh --merge ...           afterwards, merge what the runs found
#                                       into the committed seeds
#
# Runs use build/fuzz/corpus/<target> (kept between runs), logs go to
# build/fuzz/logs/<target>.log and findings to build/fuzz/findings/<target>/
# (QEM_FUZZ_BUILD names another build directory). A finding replays with:
#   build/fuzz/bin/<target> <file>
# It installs what the fuzz build needs first (tools/deps.sh fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

all=(fuzz_handshake fuzz_frames fuzz_outbound fuzz_voice fuzz_audio_filter fuzz_number)
usage() {
  cat <<EOF
usage: tools/fuzz.sh [--seconds N] [--jobs N] [--merge] [TARGET...]

Builds the fuzz targets (clang++, libFuzzer, AddressSanitizer and UBSan) and
runs each for N seconds from its seeds in fuzz/corpus/TARGET/; fails when any
target finds a crash, a failed check, a leak, an input that takes longer than
10 s or more than 2 GB.

  --seconds N   how long each target runs (default 60, or QEM_FUZZ_SECONDS)
  --jobs N      how many targets run at a time (default: the processors, or
                QEM_FUZZ_JOBS)
  --merge       afterwards, merge what the runs found into fuzz/corpus/
  TARGET        the targets to run (default all): ${all[*]}

Corpora: build/fuzz/corpus/TARGET (kept between runs); logs:
build/fuzz/logs/TARGET.log; findings: build/fuzz/findings/TARGET/, replayed
with build/fuzz/bin/TARGET FILE. QEM_FUZZ_BUILD names another build directory.
EOF
}

seconds=${QEM_FUZZ_SECONDS:-60}
jobs=${QEM_FUZZ_JOBS:-}
merge=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "fuzz: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "fuzz: no target '$t'" >&2; usage >&2; exit 2; }
done
[ -n "$jobs" ] || jobs=$(nproc)
[ "$jobs" -ge 1 ] || jobs=1

# The longest input each target is given: a request beyond 4095 bytes; a
# frame of 65535 bytes with its header and the chunk plan; a message of
# 65535 bytes and a NUL; a few blocks of operations.
max_len() {
  case "$1" in
    fuzz_handshake) echo 8192 ;;
    fuzz_frames|fuzz_outbound) echo 70000 ;;
    fuzz_voice) echo 65536 ;;
    *) echo 4096 ;;
  esac
}

bash tools/deps.sh fuzz
out=${QEM_FUZZ_BUILD:-build/fuzz}
echo "=== fuzz: build"
cmake --preset fuzz -B "$out" >/dev/null
cmake --build "$out" -j "$(nproc)"

mkdir -p "$out/logs"
run_one() {
  local t=$1 corpus=$out/corpus/$1 findings=$out/findings/$1/
  mkdir -p "$corpus" "$findings"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  local dict=()
  [ -f fuzz/"$t".dict ] && dict=(-dict=fuzz/"$t".dict)
  "$out/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
    -print_final_stats=1 -artifact_prefix="$findings" "${dict[@]}" "$corpus" >"$out/logs/$t.log" 2>&1
}

echo "=== fuzz: ${targets[*]}, $seconds s each, $jobs at a time"
declare -A status
running=()
for t in "${targets[@]}"; do
  run_one "$t" & running+=("$!:$t")
  if [ ${#running[@]} -ge "$jobs" ]; then
    entry=${running[0]}; running=("${running[@]:1}")
    if wait "${entry%%:*}"; then status[${entry#*:}]=0; else status[${entry#*:}]=$?; fi
  fi
done
for entry in "${running[@]}"; do
  if wait "${entry%%:*}"; then status[${entry#*:}]=0; else status[${entry#*:}]=$?; fi
done

failed=0
for t in "${targets[@]}"; do
  log=$out/logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  units=$(ls "$out/corpus/$t" | wc -l)
  found=$(find "$out/findings/$t" -type f | wc -l)
  echo "fuzz: $t: ${execs:-?} executions (${rate:-?}/s), corpus $units inputs, findings $found, exit ${status[$t]}"
  if [ "${status[$t]}" != 0 ] || [ "$found" != 0 ]; then
    failed=1
    grep -E '^==[0-9]+==|^==[A-Z ]+==|SUMMARY|ERROR|^artifact_prefix|Test unit written' "$log" | head -20 || true
    echo "fuzz: $t: full log in $log; replay with $out/bin/$t $out/findings/$t/<file>"
  fi
done
if [ "$merge" = 1 ]; then
  for t in "${targets[@]}"; do
    "$out/bin/$t" -merge=1 -max_len="$(max_len "$t")" fuzz/corpus/"$t" "$out/corpus/$t" >>"$out/logs/$t.merge.log" 2>&1
    echo "fuzz: $t: merged, fuzz/corpus/$t holds $(ls fuzz/corpus/"$t" | wc -l) inputs"
  done
fi
[ "$failed" = 0 ] || { echo "=== fuzz: FAILED"; exit 1; }
echo "=== fuzz: no findings"
