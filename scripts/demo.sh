#!/usr/bin/env bash
# The offline demo: builds quillbox, starts quillbox-sandbox on 127.0.0.1 and
# walks through what a user does, printing each command and its output.
#
#   scripts/demo.sh                 set up, build, run
#   scripts/demo.sh --bin DIR       run with binaries already built in DIR
#                                   (DIR/src/cli/quillbox, DIR/sandbox/quillbox-sandbox)
#   DEMO_WEB_WAIT=1 scripts/demo.sh keep the web interface (and the sandbox)
#                                   running at the end until Enter is pressed
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/sandbox.sh
demo_begin "demo" "$@"
sandbox_start --create-pow 12
mkdir -p "$work/alice" "$work/bob"

# typed ARGS...: the arguments as a user would type them, quoted where needed.
typed() {
  local a line=""
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9_./:=@%+-]+$ ]]; then line+=" $a"; else line+=" '${a//\'/\'\\\'\'}'"; fi
  done
  printf '%s' "${line# }"
}
# as NAME CMD...: runs quillbox as account NAME and shows it as typed.
as() {
  local who=$1; shift
  printf '\n[%s] $ quillbox %s\n' "$who" "$(typed "$@")"
  QUILLBOX_KEY_FILE="$work/$who/nsec" QUILLBOX_WALLET_FILE="$work/$who/wallet.json" "$quillbox" "$@"
}
# as_capture: the same, with the output kept in $out instead of shown as it comes.
as_capture() {
  local who=$1; shift
  printf '\n[%s] $ quillbox %s\n' "$who" "$(typed "$@")"
  set +e
  out=$(QUILLBOX_KEY_FILE="$work/$who/nsec" QUILLBOX_WALLET_FILE="$work/$who/wallet.json" "$quillbox" "$@")
  status=$?
  set -e
  printf '%s\n' "$out"
}
say() { printf '\n# %s\n' "$*"; }
control() { curl -fsS -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$base$2"; echo; }
field() { sed -n "s/.*\"$1\": *\"\\([^\"]*\\)\".*/\\1/p" | head -n1; }

say "quillbox-sandbox is serving the mail service, the mint and the Lightning-address service at $base"

say "Alice makes a key (the key file is her account; it is not shown here) and her mailbox"
printf '\n[alice] $ (umask 077; quillbox keygen > alice/nsec)\n'
(umask 077; "$quillbox" keygen >"$work/alice/nsec")
as alice init alice
as alice whoami
as_capture alice alias --ttl 1 --label "sign-up at shop"
alias=$(printf '%s' "$out" | field address)

say "Alice sets up the optional wallet: a Lightning address that pays into ecash derived from her key"
as_capture alice wallet setup
lnaddr=$(printf '%s' "$out" | field lightning_address)
say "Someone pays 500 sats to Alice's Lightning address (here: the sandbox's control call)"
printf '\n$ curl -X POST %s/_control/coinperch/pay -d '"'"'{"to":"%s","amount":500}'"'"'\n' "$base" "$lnaddr"
control POST /_control/coinperch/pay "{\"to\":\"$lnaddr\",\"amount\":500}" >/dev/null
as alice wallet balance

say "Alice waits for a sign-up code at her alias (in the background)"
printf '\n[alice] $ quillbox code --after beginning --timeout 60 &\n'
QUILLBOX_KEY_FILE="$work/alice/nsec" "$quillbox" code --after beginning --timeout 60 >"$work/code.out" 2>"$work/code.err" &
code_pid=$!

say "Bob, a new account, writes to Alice's alias: the first mail to a new recipient costs sats"
printf '\n[bob] $ (umask 077; quillbox keygen > bob/nsec)\n'
(umask 077; "$quillbox" keygen >"$work/bob/nsec")
as bob init bob
as_capture bob send --to "$alias" --subject "Your sign-up code" --text "Welcome! Your code is 314159."
[[ $status -eq 1 ]] || { echo "demo: expected a 402 answer" >&2; exit 1; }
invoice_id=$(printf '%s' "$out" | sed -n 's/.*"payment_id":"\([^"]*\)".*/\1/p')
say "Bob pays the invoice with any Lightning wallet (here: the sandbox's control call), then sends again"
printf '\n$ curl -X POST %s/_control/invoices/pay -d '"'"'{"id":"%s"}'"'"'\n' "$base" "$invoice_id"
control POST /_control/invoices/pay "{\"id\":\"$invoice_id\"}"
as bob invoice "$invoice_id"
as bob send --to "$alias" --subject "Your sign-up code" --text "Welcome! Your code is 314159." --payment-id "$invoice_id"

say "Alice's code command prints the code"
wait "$code_pid"
cat "$work/code.out"
[[ "$(cat "$work/code.out")" == "314159" ]] || { echo "demo: the code did not arrive" >&2; exit 1; }

as_capture alice ls
message_id=$(printf '%s' "$out" | field id)
as alice read "$message_id"
as alice rm "$message_id"

say "Alice writes to Bob, a new recipient: 402; her wallet pays the invoice; she sends again"
as_capture alice send --to bob@sandbox.test --subject "Thanks" --text "Got it, thanks!"
[[ $status -eq 1 ]] || { echo "demo: expected a 402 answer" >&2; exit 1; }
invoice_id=$(printf '%s' "$out" | sed -n 's/.*"payment_id":"\([^"]*\)".*/\1/p')
bolt11=$(printf '%s' "$out" | sed -n 's/.*"invoice":"\([^"]*\)".*/\1/p')
as alice wallet pay "$bolt11"
as alice invoice "$invoice_id"
as alice send --to bob@sandbox.test --subject "Thanks" --text "Got it, thanks!" --payment-id "$invoice_id"
as alice outbox
as alice storage
as alice wallet limits

say "Alice hands Bob 30 sats as an ecash token (it could travel by mail or chat); Bob takes it in"
as bob wallet setup --no-forward
as_capture alice wallet send --memo "for the coffee" 30
printf '%s\n' "$out" >"$work/token.txt"
[[ "$out" == cashuB* ]] || { echo "demo: no token" >&2; exit 1; }
printf '\n[bob] $ quillbox wallet receive < token.txt\n'
received=$(QUILLBOX_KEY_FILE="$work/bob/nsec" QUILLBOX_WALLET_FILE="$work/bob/wallet.json" "$quillbox" wallet receive <"$work/token.txt")
printf '%s\n' "$received"
[[ "$(printf '%s' "$received" | sed -n 's/.*"amount_sats": *\([0-9]*\).*/\1/p')" == 30 ]] ||
  { echo "demo: Bob did not receive the token" >&2; exit 1; }
say "Taken in once, the token is spent: the same token again gets the mint's answer"
printf '\n[bob] $ quillbox wallet receive < token.txt\n'
if QUILLBOX_KEY_FILE="$work/bob/nsec" QUILLBOX_WALLET_FILE="$work/bob/wallet.json" "$quillbox" wallet receive <"$work/token.txt"; then
  echo "demo: a spent token was taken twice" >&2; exit 1
fi

say "A token in a mail is readable by whoever stores the mail: Alice locks 21 sats to Bob's npub instead"
as_capture bob whoami
bob_npub=$(printf '%s' "$out" | field npub)
as_capture alice wallet send --lock "$bob_npub@sandbox.test" --memo "only for bob" 21
printf '%s\n' "$out" >"$work/locked.txt"
[[ "$out" == cashuB* ]] || { echo "demo: no locked token" >&2; exit 1; }
say "Anyone else who reads it, Alice included, is refused before the mint hears of it"
printf '\n[alice] $ quillbox wallet receive < locked.txt\n'
if QUILLBOX_KEY_FILE="$work/alice/nsec" QUILLBOX_WALLET_FILE="$work/alice/wallet.json" "$quillbox" wallet receive <"$work/locked.txt"; then
  echo "demo: a token locked to Bob was taken by Alice" >&2; exit 1
fi
say "Bob's wallet signs it with his account key and takes it in"
printf '\n[bob] $ quillbox wallet receive < locked.txt\n'
received=$(QUILLBOX_KEY_FILE="$work/bob/nsec" QUILLBOX_WALLET_FILE="$work/bob/wallet.json" "$quillbox" wallet receive <"$work/locked.txt")
printf '%s\n' "$received"
[[ "$(printf '%s' "$received" | sed -n 's/.*"amount_sats": *\([0-9]*\).*/\1/p')" == 21 ]] ||
  { echo "demo: Bob did not receive the locked token" >&2; exit 1; }
as_capture alice wallet balance
balance=$(printf '%s' "$out" | sed -n 's/.*"balance_sats": *\([0-9]*\).*/\1/p' | head -n1)

say "The wallet is rebuilt from the key alone: restore into a fresh wallet file"
printf '\n[alice] $ QUILLBOX_WALLET_FILE=alice/restored.json quillbox wallet restore\n'
restored=$(QUILLBOX_KEY_FILE="$work/alice/nsec" QUILLBOX_WALLET_FILE="$work/alice/restored.json" "$quillbox" wallet restore)
printf '%s\n' "$restored"
restored_balance=$(printf '%s' "$restored" | sed -n 's/.*"balance_sats": *\([0-9]*\).*/\1/p')
[[ "$restored_balance" == "$balance" ]] || { echo "demo: restored $restored_balance sats, expected $balance" >&2; exit 1; }

say "Bob locks his key file with a password that a keyring hands out (here a file stands in for the keyring)"
(umask 077; printf 'correct horse battery staple\n' >"$work/bob/password")
printf '\n[bob] $ QUILLBOX_NEW_PASSWORD_COMMAND="cat bob/password" quillbox key encrypt\n'
QUILLBOX_KEY_FILE="$work/bob/nsec" QUILLBOX_NEW_PASSWORD_COMMAND="cat $work/bob/password" "$quillbox" key encrypt
grep -q '^ncryptsec1' "$work/bob/nsec" || { echo "demo: the key file is not encrypted" >&2; exit 1; }
printf '\n[bob] $ QUILLBOX_PASSWORD_COMMAND="cat bob/password" quillbox whoami\n'
QUILLBOX_KEY_FILE="$work/bob/nsec" QUILLBOX_PASSWORD_COMMAND="cat $work/bob/password" "$quillbox" whoami

say "The same account in a browser: quillbox web serves it on 127.0.0.1 (stopped again at the end of the demo)"
printf '\n[alice] $ quillbox web --no-open &\n'
QUILLBOX_KEY_FILE="$work/alice/nsec" QUILLBOX_WALLET_FILE="$work/alice/wallet.json" "$quillbox" web --no-open >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
demo_end() { kill -TERM "$web_pid" 2>/dev/null || true; wait "$web_pid" 2>/dev/null || true; }
for _ in $(seq 100); do [[ -s "$work/web.out" ]] && break; sleep 0.05; done
web_url=$(head -n1 "$work/web.out")
[[ "$web_url" == http://127.0.0.1:*/#code=* ]] || { echo "demo: quillbox web did not start" >&2; exit 1; }
printf '%s\n' "$web_url"
web_origin=${web_url%%/#code=*}
printf '\n$ curl %s/api/messages            # without a session\n' "$web_origin"
curl -sS -w '(%{http_code})\n' "$web_origin/api/messages"
# The page trades the one-time code in the address's fragment for a session;
# a script does the same, from the page's own origin.
printf '\n$ curl -H "Origin: %s" -d '"'"'{"code": "<code>"}'"'"' %s/api/login   # the code works once\n' \
  "$web_origin" "$web_origin"
web_session=$(curl -fsS -H "Origin: $web_origin" -H 'Content-Type: application/json' \
  -d "{\"code\": \"${web_url##*#code=}\"}" "$web_origin/api/login" | sed -n 's/.*"session": *"\([0-9a-f]*\)".*/\1/p')
[[ -n "$web_session" ]] || { echo "demo: the login code was refused" >&2; exit 1; }
printf '{"session": "<session>"}\n'
printf '\n$ curl -H "Authorization: Bearer <session>" %s/api/wallet\n' "$web_origin"
curl -fsS -H "Authorization: Bearer $web_session" "$web_origin/api/wallet"; echo
if [[ -n "${DEMO_WEB_WAIT:-}" ]]; then
  say "Open the URL above in a browser; press Enter to end the demo"
  read -r _
fi

say "Done: every step ran against the local sandbox."
