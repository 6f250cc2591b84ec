#!/usr/bin/env bash
# Builds every fuzz target (fuzz/fuzz_*.cpp) with clang-19, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in out/fuzz, then runs each
# from its seed corpus for a while.
#
#   scripts/fuzz.sh [short|long|SECONDS] [NAME...]
#
# short: 10 s per target (what the test suite runs); long: 30 min per target;
# or any number of seconds. NAMEs limit the run to those targets (e.g. json
# mail). FUZZ_JOBS=N runs N targets at once (default 1); FUZZ_ARGS adds
# libFuzzer options (e.g. FUZZ_ARGS=-runs=1000000 to stop each target there).
#
# New inputs go to out/fuzz/corpus/NAME, crashes, leaks and time-outs to
# out/fuzz/findings/NAME; copy a finding into fuzz/corpus/NAME once it is
# fixed, so the replay tests keep it. The exit status is 1 if any target
# found anything.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-short}
[ $# -gt 0 ] && shift
case $mode in
  short) seconds=10 ;;
  long) seconds=1800 ;;
  *[!0-9]* | '') echo "usage: scripts/fuzz.sh [short|long|SECONDS] [NAME...]" >&2; exit 2 ;;
  *) seconds=$mode ;;
esac

cxx=${FUZZ_CXX:-clang++-19}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (scripts/setup.sh installs it)" >&2; exit 1; }
out=out/fuzz
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_FUZZ=ON -DQB_BENCH=OFF \
  -DQB_SKIP_DIRS= >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do n=${f#fuzz/fuzz_}; names+=("${n%.cpp}"); done
fi
targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
cmake --build "$out" -j "$(nproc)" --target "${targets[@]}"

run_one() {
  local name=$1
  local corpus=$out/corpus/$name findings=$out/findings/$name log=$out/logs/$name.log
  mkdir -p "$corpus" "$findings" "$out/logs"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  # Leaks are checked; a single input running over 10 s counts as a finding.
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/fuzz/fuzz_$name" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" ${FUZZ_ARGS:-} >"$log" 2>&1; then
    status=ok
  else
    status=FOUND
  fi
  local execs rate cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  printf '%-14s %-5s %12s execs %8s exec/s  cov %6s  ft %7s  (%s)\n' "$name" "$status" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}" "${ft:-?}" "$log"
  [ "$status" = ok ]
}

jobs=${FUZZ_JOBS:-1}
failed=0
pids=()
for n in "${names[@]}"; do
  run_one "$n" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
if [ $failed -ne 0 ]; then
  echo "fuzz: findings in $out/findings (logs in $out/logs)" >&2
  exit 1
fi
