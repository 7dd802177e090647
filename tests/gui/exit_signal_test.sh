#!/usr/bin/env bash
# Termination signals end the program through the main window's exit path: exit status 0
# within a few seconds and the single-instance lock released. A standard output whose reader
# has gone does not end it. Needs a display (the gui layer's Xvfb).
set -uo pipefail
exe="$1"
. "$(dirname "$0")/../lib/sim.sh"
pid=""
at_exit '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null'
keep_going_after_failures

# A fresh home with debug logging on the console and an existing download folder.
new_home() {
    home="$work/$1"
    mkdir -p "$home/.pellora" "$home/downloads"
    printf '[config]\nlog_level = "DEBUG"\n[settings]\ndownload_folder = "%s"\n' \
        "$home/downloads" >"$home/.pellora/Pellora_config.toml"
    lock="$home/Pellora"
}

wait_for_window() {
    timeout 20 xdotool search --sync --onlyvisible --pid "$pid" --name '^Pellora$' 2>/dev/null |
        head -n 1
}

# Waits up to 5 s for the program to end; sets rc (or leaves it empty while still running).
wait_for_end() {
    rc=""
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        pid=""
        return
    fi
    wait "$pid"
    rc=$?
    pid=""
}

check_orderly_end() {
    wait_for_end
    if [ -z "$rc" ]; then
        fail "still running 5 s after $1"
        return
    fi
    [ "$rc" -eq 0 ] || fail "exit status $rc after $1"
    [ -e "$lock" ] && fail "the single-instance lock $lock is left behind"
    grep -q 'Exiting application\.\.\.' "$home/out.log" || fail "the exit path did not run"
}

# Each signal once the window is up.
for sig in TERM INT HUP; do
    case_name="SIG$sig"
    new_home "$sig"
    HOME="$home" "$exe" >"$home/out.log" 2>&1 &
    pid=$!
    if [ -z "$(wait_for_window)" ]; then
        fail "no window"
        kill -KILL "$pid" 2>/dev/null
        pid=""
        continue
    fi
    [ -e "$lock" ] || fail "no single-instance lock at $lock while running"
    kill "-$sig" "$pid"
    check_orderly_end "SIG$sig"
done

# A signal as soon as the lock exists, most likely before the window does, and a second one
# while the first exit runs.
case_name="early and repeated"
new_home early
HOME="$home" "$exe" >"$home/out.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
    [ -e "$lock" ] && break
    sleep 0.05
done
kill -TERM "$pid"
sleep 0.1
kill -INT "$pid" 2>/dev/null
check_orderly_end "an early SIGTERM and a SIGINT"

# Standard output is a pipe whose reader has already exited: the first console line raises
# SIGPIPE, which must not end the program.
case_name="SIGPIPE"
new_home pipe
mkfifo "$work/fifo"
(exec 0<"$work/fifo") &
reader=$!
exec {out}>"$work/fifo"
wait "$reader"
HOME="$home" "$exe" >&"$out" 2>"$home/err.log" {out}>&- &
pid=$!
exec {out}>&-
if [ -z "$(wait_for_window)" ]; then
    fail "no window with a broken standard output"
fi
kill -0 "$pid" 2>/dev/null || fail "ended with a broken standard output"
kill -TERM "$pid" 2>/dev/null
wait_for_end
if [ -z "$rc" ]; then
    fail "still running 5 s after SIGTERM"
elif [ "$rc" -ne 0 ]; then
    fail "exit status $rc"
fi
[ -e "$lock" ] && fail "the single-instance lock $lock is left behind"

[ "$failed" -eq 0 ] || exit 1
echo "PASS"
