#!/usr/bin/env bash
# Lays out every C++ file of the tree as .clang-format says, or, with
# --check, changes nothing and fails naming the files that differ (the test
# command runs it so, first, as it costs seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
[ "${1:-}" = --check ] && mode=(--dry-run --Werror)
git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format "${mode[@]}"
