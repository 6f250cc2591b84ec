# The start of every demo, sourced from the repository root: the binaries, a
# scratch folder, and quillbox-sandbox on 127.0.0.1 with the client pointed at
# it; all of it cleared away when the demo ends.

# demo_binaries [--bin DIR]: sets $quillbox and $sandbox, from DIR when given
# (DIR/src/cli/quillbox, DIR/sandbox/quillbox-sandbox), else after setting up
# and building.
demo_binaries() {
  local bindir
  if [[ "${1:-}" == "--bin" ]]; then
    bindir=$2
  else
    scripts/setup.sh
    cmake -S . -B out/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SKIP_DIRS= >/dev/null
    # The manual pages, the completions and the packaged files too, so that
    # `man out/release/quillbox.1` and cpack work right after a demo.
    cmake --build out/release -j "$(nproc)" --target quillbox quillbox-sandbox quillbox-package-files
    bindir=out/release
  fi
  quillbox=$(realpath "$bindir/src/cli/quillbox")
  sandbox=$(realpath "$bindir/sandbox/quillbox-sandbox")
}

# demo_begin NAME [--bin DIR]: the binaries, and a scratch folder $work that
# goes at exit with the sandbox (after the demo's own `demo_end`, when it has
# one). NAME leads the messages of failure.
demo_begin() {
  demo_name=$1; shift
  demo_binaries "$@"
  work=$(mktemp -d)
  trap demo_cleanup EXIT
  trap 'echo; echo "$demo_name: a step failed" >&2' ERR
}
demo_cleanup() {
  if declare -F demo_end >/dev/null; then demo_end; fi
  sandbox_stop
  rm -rf "$work"
}

# sandbox_start ARGS...: starts the sandbox with ARGS, its output kept in
# $work; sets $base and $sandbox_pid and points the client's services at it.
sandbox_pid=""
sandbox_start() {
  # The sandbox prints its base URL on its first line, then its SMTP address.
  "$sandbox" --port 0 "$@" >"$work/sandbox.out" 2>"$work/sandbox.err" &
  sandbox_pid=$!
  for _ in $(seq 100); do [[ -s "$work/sandbox.out" ]] && break; sleep 0.05; done
  read -r base smtp_address <"$work/sandbox.out" || true
  [[ "$base" == http://127.0.0.1:* ]] || { echo "$demo_name: the sandbox did not start" >&2; exit 1; }

  export QUILLBOX_URL=$base
  export QUILLBOX_MINT=$base/mint
  export QUILLBOX_COINPERCH_URL=$base/coinperch
  export QUILLBOX_SANDBOX_SMTP=${smtp_address#smtp://}
  unset QUILLBOX_NSEC
}

# sandbox_stop: ends the sandbox, if it runs, and waits for it.
sandbox_stop() {
  if [[ -n "$sandbox_pid" ]]; then kill -TERM "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; fi
}
