#!/usr/bin/env bash
# The whole test suite, on a fresh machine: installs what is missing, checks
# that every C++ file is laid out as .clang-format says, builds,
# runs every test, then builds and runs them all again under AddressSanitizer
# and UndefinedBehaviorSanitizer, and finally fuzzes every parser briefly
# (scripts/fuzz.sh short; the corpus replays already ran as tests above).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

# The layout first: it costs seconds, and a file laid out otherwise fails the
# run before the long builds.
scripts/format.sh --check

cmake -S . -B out/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SKIP_DIRS= >/dev/null
cmake --build out/release -j "$jobs"
ctest --test-dir out/release --output-on-failure -j "$jobs"

cmake -S . -B out/asan -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON -DQB_BENCH=OFF -DQB_SKIP_DIRS= >/dev/null
cmake --build out/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir out/asan --output-on-failure -j "$jobs"

FUZZ_JOBS=$jobs scripts/fuzz.sh short
