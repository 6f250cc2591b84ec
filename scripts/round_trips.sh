#!/usr/bin/env bash
# Requests and round trips per command, against quillbox-sandbox with its
# delay fault holding every request --delay-ms (100) milliseconds, as a mint
# and a mail service far away would. Prints one table row per command: the
# requests it made, the round trips they took one after another, its wall
# time, and beside them the fewest the protocol needs (the wall time of
# those round trips at the same delay). The wallet commands run twice: with
# the cache folder empty (cold) and with the mint's keys kept there (warm).
#
#   scripts/round_trips.sh [--bin DIR] [--delay-ms MS]
#
# DIR is a build directory (DIR/src/cli/quillbox, DIR/sandbox/quillbox-sandbox).
# With ROUTES=1 in the environment, each command's requests (start time,
# method, target, connection) go to standard error. Not part of the test
# suite: it takes about fifteen seconds.
set -euo pipefail

bindir=out/release delay_ms=100
while [[ $# -gt 0 ]]; do
  case "$1" in
    --bin) bindir=$2; shift 2 ;;
    --delay-ms) delay_ms=$2; shift 2 ;;
    *) echo "usage: $0 [--bin DIR] [--delay-ms MS]" >&2; exit 2 ;;
  esac
done
quillbox=$(realpath "$bindir/src/cli/quillbox")
sandbox=$(realpath "$bindir/sandbox/quillbox-sandbox")

work=$(mktemp -d /tmp/qb-round-trips-XXXXXX)
sandbox_pid=""
cleanup() {
  if [[ -n "$sandbox_pid" ]]; then kill -TERM "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$sandbox" --port 0 --create-pow 4 >"$work/sandbox.out" 2>"$work/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 200); do [[ -s "$work/sandbox.out" ]] && break; sleep 0.05; done
base=$(head -n1 "$work/sandbox.out" | cut -d" " -f1)
[[ "$base" == http://127.0.0.1:* ]] || { echo "round_trips: the sandbox did not start" >&2; exit 1; }

export HOME=$work QUILLBOX_URL=$base QUILLBOX_MINT=$base/mint QUILLBOX_COINPERCH_URL=$base/coinperch
unset QUILLBOX_NSEC XDG_CACHE_HOME
cache=$work/.cache/quillbox

control() { curl -fsS -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$base/_control$2"; }
str() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" | head -n1; }
# Runs quillbox as account $1 (a or b).
as() {
  local who=$1
  shift
  QUILLBOX_KEY_FILE=$work/$who.nsec QUILLBOX_WALLET_FILE=$work/$who.wallet.json "$quillbox" "$@"
}

# a pays and receives, s sends (its 2000 sats in pieces that make no 21, so
# each send needs a swap), b sends the tokens a receives, c only collects.
for who in a b c s; do
  (umask 077; as "$who" keygen >"$work/$who.nsec")
  as "$who" init >/dev/null 2>&1
  address=$(as "$who" wallet setup --no-forward | str lightning_address)
  control POST /coinperch/pay "{\"to\":\"$address\",\"amount\":2000}" >/dev/null
  as "$who" wallet balance >/dev/null
done
own_address=$(as a whoami | sed -n 's/.*"\([^"]*@[^"]*\)".*/\1/p' | head -n1)

# The requests logged since the last clear, and the round trips among them:
# one sent after an answer starts at least the delay after the request it
# waited for; requests that started within that of a group's first one were
# sent together.
measure() {
  control GET /requests | grep -o '"time":"[^"]*' | sed 's/.*T//' |
    awk -F'[:.]' '
      { frac = substr($4 "000000", 1, 6); print (($1 * 60 + $2) * 60 + $3) * 1000000 + frac }' |
    sort -n | awk -v apart=$(((delay_ms - 10) * 1000)) '
      { n++; if (trips == 0 || $1 - start >= apart) { trips++; start = $1 } }
      END { printf "%d %d\n", n, trips }'
}

runner=a
printf '| command | cache | requests | round trips | wall ms | fewest requests | fewest round trips | fewest wall ms |\n'
printf '|---|---|---|---|---|---|---|---|\n'
# row NAME CACHE FEWEST_REQUESTS FEWEST_TRIPS INPUT_FILE -- ARGS...
row() {
  local name=$1 cache_state=$2 fewest=$3 fewest_trips=$4 input=$5
  shift 6
  [[ "$cache_state" == cold ]] && rm -rf "$cache"
  control DELETE /requests >/dev/null
  control POST /faults "{\"route\":\"*\",\"action\":\"delay\",\"delay_ms\":$delay_ms,\"times\":1000}" >/dev/null
  local t0 t1
  t0=$(date +%s%N)
  if ! as "$runner" "$@" <"$input" >"$work/out" 2>"$work/err"; then
    echo "round_trips: $name failed: $(cat "$work/err")" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  control DELETE /faults >/dev/null
  read -r requests trips < <(measure)
  [[ -n "${ROUTES:-}" ]] && control GET /requests | grep -o '"time":"[^"]*","method":"[^"]*","target":"[^"]*","conn":"[^"]*' >&2 || true
  printf '| %s | %s | %d | %d | %d | %d | %d | %d |\n' "$name" "$cache_state" "$requests" "$trips" \
    $(((t1 - t0) / 1000000)) "$fewest" "$fewest_trips" $((fewest_trips * delay_ms))
}

for cache_state in cold warm; do
  if [[ "$cache_state" == warm ]]; then
    # The keys kept, as any earlier wallet command of this user leaves them.
    as b wallet send 5 >"$work/token" 2>/dev/null
    as c wallet receive <"$work/token" >/dev/null
  fi
  # An invoice of the mail service (a first mail to a new recipient).
  to=$(as b whoami | sed -n 's/.*"\([^"]*@[^"]*\)".*/\1/p' | head -n1)
  invoice=$(as a send --to "new$RANDOM-$to" --text hi 2>/dev/null | str invoice || true)
  if [[ -z "$invoice" ]]; then
    other=$work/c$RANDOM.nsec
    (umask 077; "$quillbox" keygen >"$other")
    to=$(QUILLBOX_KEY_FILE=$other "$quillbox" init 2>/dev/null | sed -n 's/.*"\([^"]*@[^"]*\)".*/\1/p' | head -n1)
    invoice=$(as a send --to "$to" --text hi 2>/dev/null | str invoice || true)
  fi
  row "wallet pay (a swap needed)" "$cache_state" 4 3 /dev/null -- wallet pay "$invoice"
  runner=s
  row "wallet send 21 (a swap needed)" "$cache_state" 2 2 /dev/null -- wallet send 21
  runner=a
  as b wallet send 13 >"$work/token" 2>/dev/null
  row "wallet receive" "$cache_state" 2 2 "$work/token" -- wallet receive
  runner=c
  address=$(as c wallet balance | str lightning_address)
  control POST /coinperch/pay "{\"to\":\"$address\",\"amount\":50}" >/dev/null
  row "wallet balance, one quote to collect" "$cache_state" 3 3 /dev/null -- wallet balance
  row "wallet balance, nothing new" "$cache_state" 1 1 /dev/null -- wallet balance
  runner=a
done
row "whoami" warm 1 1 /dev/null -- whoami
row "ls" warm 1 1 /dev/null -- ls
row "aliases" warm 1 1 /dev/null -- aliases
row "outbox" warm 1 1 /dev/null -- outbox
row "send (to yourself)" warm 1 1 /dev/null -- send --to "$own_address" --subject hi --text hello
id=$(as a ls | str id)
[[ -n "$id" ]] && row "read" warm 1 1 /dev/null -- read "$id"
exit 0
