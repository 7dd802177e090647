#!/usr/bin/env bash
# A second start in the same session shows the "Info" box, exits with status 0 once it is
# answered, and leaves the first instance running. Needs a display (the gui layer's Xvfb).
set -uo pipefail
exe="$1"
. "$(dirname "$0")/../lib/sim.sh"
home="$work"
first=""
at_exit '[ -z "$first" ] || kill "$first" 2>/dev/null'

HOME="$home" "$exe" >"$home/first.log" 2>&1 &
first=$!
timeout 20 xdotool search --sync --onlyvisible --name '^Pellora$' >/dev/null ||
    fail "the first instance showed no window"

HOME="$home" "$exe" >"$home/second.log" 2>&1 &
second=$!
box="$(timeout 20 xdotool search --sync --onlyvisible --name '^Info$' | head -n 1)"
[ -n "$box" ] || fail "the second instance showed no Info box"
kill -0 "$second" 2>/dev/null || fail "the second instance ended before the box was answered"

# Answer the box: its default button is OK.
xdotool windowfocus --sync "$box" key --clearmodifiers Return
for _ in $(seq 100); do
    kill -0 "$second" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$second" 2>/dev/null && fail "the second instance did not end after OK"
wait "$second"
rc=$?
[ "$rc" -eq 0 ] || fail "the second instance exited with $rc"
kill -0 "$first" 2>/dev/null || fail "the first instance did not survive"
[ "$(xdotool search --onlyvisible --name '^Pellora$' | wc -l)" -ge 1 ] ||
    fail "the first instance's window is gone"
echo "PASS"
