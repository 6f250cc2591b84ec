#!/usr/bin/env bash
# Installs a test's npm packages (exactly as DIR/package-lock.json pins
# them) into WORK and runs DIR/SCRIPT from there with node, passing ARGS.
#
#   tests/support/npm_test.sh DIR SCRIPT WORK [ARGS...]
#
# Exits 77 (skipped) only when node or npm is missing or the npm registry
# cannot be reached; an install that fails otherwise is a failure.
set -euo pipefail
here=$1 script=$2 work=$3
shift 3

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool on PATH"; exit 77; }
done
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/$script" "$work/"

# npm ci starts from scratch every time; the stamp spares that while the lock
# file is unchanged.
stamp="$work/node_modules/.installed-lock.json"
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  if ! (cd "$work" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error \
          --fetch-retries=1 --fetch-timeout=30000 >"$work/npm.log" 2>&1); then
    if ! (cd "$work" && timeout 30 npm ping --fetch-retries=0 >/dev/null 2>&1); then
      echo "SKIP: the npm registry cannot be reached (npm ci failed; see $work/npm.log)"
      exit 77
    fi
    cat "$work/npm.log"
    echo "npm ci failed with the registry reachable" >&2
    exit 1
  fi
  cp "$here/package-lock.json" "$stamp"
fi
exec node "$work/$script" "$@"
