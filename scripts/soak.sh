#!/usr/bin/env bash
# Soak of the wallet's self-repair: wallet commands killed with SIGKILL at
# random moments while the sandbox mint answers slowly, against one account.
# After every round the next ordinary command runs at once (the killed
# request may still be in the mint), then, once the mint is quiet, a
# `wallet balance` whose balance must equal the value the mint holds
# unspent for this wallet (the only wallet at this sandbox).
#
#   scripts/soak.sh [--bin DIR] [--rounds N] [--seconds S] [--delay-ms MS] [--max-kill-ms MS] [--seed N]
#
# DIR is a build directory (DIR/src/cli/quillbox, DIR/sandbox/quillbox-sandbox);
# the run stops after N rounds or S seconds, whichever comes first. Prints one
# line per round and a summary; exits 1 when any round ended unequal.
set -euo pipefail

bindir=out/release rounds=200 seconds=600 delay_ms=60 max_kill_ms=300 seed=$$
while [[ $# -gt 0 ]]; do
  case "$1" in
    --bin) bindir=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --delay-ms) delay_ms=$2; shift 2 ;;
    --max-kill-ms) max_kill_ms=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "usage: $0 [--bin DIR] [--rounds N] [--seconds S] [--delay-ms MS] [--max-kill-ms MS] [--seed N]" >&2; exit 2 ;;
  esac
done
quillbox=$(realpath "$bindir/src/cli/quillbox")
sandbox=$(realpath "$bindir/sandbox/quillbox-sandbox")
RANDOM=$seed

work=$(mktemp -d /tmp/qb-soak-XXXXXX)
sandbox_pid=""
cleanup() {
  if [[ -n "$sandbox_pid" ]]; then kill -TERM "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$sandbox" --port 0 --create-pow 4 >"$work/sandbox.out" 2>"$work/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 200); do [[ -s "$work/sandbox.out" ]] && break; sleep 0.05; done
read -r base _ <"$work/sandbox.out" || true
[[ "$base" == http://127.0.0.1:* ]] || { echo "soak: the sandbox did not start" >&2; exit 1; }

export HOME=$work QUILLBOX_URL=$base QUILLBOX_MINT=$base/mint QUILLBOX_COINPERCH_URL=$base/coinperch
export QUILLBOX_KEY_FILE=$work/nsec QUILLBOX_WALLET_FILE=$work/wallet.json
unset QUILLBOX_NSEC

control() { curl -fsS -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$base/_control$2"; }
num() { sed -n "s/.*\"$1\": *\([0-9][0-9]*\).*/\1/p" | head -n1; }
str() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" | head -n1; }
qb() { "$quillbox" "$@"; }

qb keygen >"$QUILLBOX_KEY_FILE"
qb init soak >/dev/null 2>&1
address=$(qb wallet setup --no-forward | str lightning_address)
qb wallet limits --per-payment 1000000 --per-day 1000000000 >/dev/null
control POST /coinperch/pay "{\"to\":\"$address\",\"amount\":4000}" >/dev/null
qb wallet balance >/dev/null
# Every mint and Lightning-address request waits; control calls do not.
control POST /faults "{\"route\":\"*\",\"action\":\"delay\",\"delay_ms\":$delay_ms,\"times\":1000000000}" >/dev/null

# The value the mint holds unspent: all of it is this wallet's.
unspent() { control GET /mint/ledger | num outstanding_sats; }
# Waits until every request in the sandbox's log has been answered (a request
# still inside the mint is logged with status 0, the last member of its
# entry); the log is cleared at each round's start, so it stays short.
quiet() {
  for _ in $(seq 1000); do
    control GET /requests | grep -q '"status":0}' || return 0
    sleep 0.01
  done
  echo "soak: the mint never went quiet" >&2
  return 1
}

start=$SECONDS kills=0 bad=0 round=0
printf '%-6s %-8s %-7s %-8s %-14s %s\n' round op killed ms balance unspent_at_mint
while (( round < rounds && SECONDS - start < seconds )); do
  round=$((round + 1))
  control DELETE /requests >/dev/null
  if (( RANDOM % 2 == 0 )); then
    op=pay
    invoice=$(control POST /mint/quotes "{\"amount\":$((RANDOM % 40 + 1)),\"paid\":false}" | str request)
    args=(wallet pay "$invoice")
  else
    op=collect
    control POST /coinperch/pay "{\"to\":\"$address\",\"amount\":$((RANDOM % 60 + 1))}" >/dev/null
    args=(wallet balance)
  fi
  ms=$((RANDOM % (max_kill_ms + 1)))
  qb "${args[@]}" >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '0.%03d' "$ms")"
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  # 128 + SIGKILL: the command died mid-way; otherwise it had finished.
  killed=no
  if (( status == 137 )); then killed=yes; kills=$((kills + 1)); fi
  # The next ordinary command, while a killed request may still be in the mint.
  qb wallet balance >/dev/null 2>&1 || true
  # Then, with the mint quiet, the balance shown against the mint's books.
  quiet
  out=$(qb wallet balance 2>&1) || true
  shown=$(printf '%s' "$out" | num balance_sats)
  held=$(unspent)
  mark=""
  if [[ "$shown" != "$held" ]]; then bad=$((bad + 1)); mark="  <-- differs: $out"; fi
  printf '%-6s %-8s %-7s %-8s %-14s %s%s\n' "$round" "$op" "$killed" "$ms" "${shown:-?}" "$held" "$mark"
done
echo "soak: $round rounds, $kills kills, $bad rounds where the balance differed from the mint, $((SECONDS - start)) s"
(( bad == 0 ))
