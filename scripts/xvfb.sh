#!/usr/bin/env bash
# Runs a command on a private Xvfb display: bash scripts/xvfb.sh CMD [ARGS...]
# The server picks a free display number itself (-displayfd), so runs started
# at the same moment never share one, and one run ending never takes another
# run's display away (as xvfb-run -a can when two runs pick the same number).
# -noreset: by default the server resets whenever its last client leaves, and
# a test that connects in that moment finds no display; with tests starting
# and ending in parallel that moment comes now and then.
set -euo pipefail
out=$(mktemp)
# The server is waited for: one still shutting down removes the lock and
# socket of its display number, which the next run may already have taken.
stop() {
  rm -f "$out"
  if [ -n "${xpid:-}" ]; then
    kill "$xpid" 2>/dev/null || true
    wait "$xpid" 2>/dev/null || true
  fi
}
trap stop EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$out" 2>/dev/null &
xpid=$!
# The number is written once the server listens; the cap only stops a hang.
for _ in $(seq 1 3000); do
  [ -s "$out" ] && break
  kill -0 "$xpid" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.01
done
[ -s "$out" ] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$out")"
"$@"
