#!/usr/bin/env bash
# The after-download actions when a check is cut off, through pellora-cli against the device
# simulator: the first Ctrl-C starts no further action nor retry; a second SIGTERM or a SIGKILL
# (during a move to another file system, a tmpfs, when run as root) leaves the actions not run
# pending for `handoff retry` and the next check, the history naming where each file is; a
# check that finds nothing new reports the actions it ran again; a document name beginning
# with "--" never becomes an option of tar, cp or a recording script.
#   tests/e2e/handoff_stop_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
if [ -z "${PELLORA_KEYRING_INNER:-}" ]; then
    exec "$(dirname "$0")/with-keyring" "$0" "$@"
fi
here="$(cd "$(dirname "$0")" && pwd)"
cli="$(realpath "$1")"
sim_exe="$2"
. "$here/../lib/sim.sh"
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME/.pellora" "$work/scans"
unset DISPLAY PELLORA_PIN
conf="$HOME/.pellora/Pellora_config.toml"
events="$work/events"
sim_start "$sim_exe" --box demo::PERSONAL --box=-dash::PERSONAL
run() { timeout 120 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }
scan() {
    curl -s -f -X POST "$sim_admin/scan" \
        -d "{\"box\":\"${3:-demo}\",\"fileName\":\"$1\",\"content\":\"$2\",\"notify\":false}" >/dev/null ||
        fail "the simulator took no scan $1"
}
# The configuration with the actions given as TOML on standard input.
configure() {
    {
        printf '[connection]\nlast_ip = "%s"\nlast_box_name = "demo"\n' "$sim_device"
        printf '[config]\ndelay_between_files_seconds = 0\n'
        printf '[settings]\ndownload_folder = "%s"\nhandoff_attempts = 3\n' "$work/scans"
        printf 'enable_scan_notification_server = false\n\n'
        cat
    } >"$conf"
}
# A python expression over the JSON `r` of the last command's output.
out_json() { python3 -c "import json,sys; r=json.load(open('$work/out')); sys.exit(0 if ($1) else 1)"; }
# Waits (at most 30 s) until the events file holds the line.
wait_event() {
    for _ in $(seq 300); do
        grep -qxF "$1" "$events" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# Starts a check in the background (its own process, not a wrapper, so that signals reach it).
check_in_background() {
    "$cli" check --json >"$work/out" 2>"$work/err" </dev/null &
    bg=$!
}
# Waits for the background check to end, at most $1 seconds (then kills it); its exit status
# in `rc`.
wait_check() {
    local _
    for _ in $(seq $(($1 * 10))); do
        kill -0 "$bg" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$bg" 2>/dev/null && kill -9 "$bg"
    wait "$bg"
    rc=$?
}
# A command action noting its start and end in the events file, slow while $work/slow exists
# and failing while $work/fail exists.
slow_note() {
    cat <<TOML
[[after_download]]
action = "command"
name = "note"
command = ["sh", "-c", "echo \"start \$1\" >> '$events'; [ -e '$work/fail' ] && exit 3; [ -e '$work/slow' ] && sleep 4; echo \"end \$1\" >> '$events'", "sh", "{name}"]
TOML
}

# A file system of its own of SIZE at FOLDER, unmounted at exit; false unless run as root.
mount_tmpfs() {
    [ "$(id -u)" = 0 ] && mkdir -p "$1" && mount -t tmpfs -o "size=$2" pellora-test "$1" || return 1
    at_exit "umount '$1'"
}

case_name="the first Ctrl-C starts nothing more"
slow_note | configure
touch "$work/fail"
scan old.pdf "old"
[ "$(run check --json)" = 1 ] || fail "the failing action: $(cat "$work/out")"
rm -f "$work/fail" "$events"
touch "$work/slow"
scan a.pdf "a"
scan b.pdf "b"
check_in_background
wait_event "start a.pdf" || fail "the first action did not start: $(cat "$work/err")"
start=$SECONDS
kill -INT "$bg"
wait_check 60
took=$((SECONDS - start))
[ "$rc" = 130 ] || fail "exit status $rc: $(cat "$work/err")"
echo "the first Ctrl-C: exit $rc came $took s after the signal"
[ "$took" -le 9 ] || fail "exit 130 came $took s after the signal"
[ "$(cat "$events")" = "$(printf 'start a.pdf\nend a.pdf')" ] ||
    fail "after the signal these ran: $(tr '\n' ' ' <"$events")"
rm -f "$work/slow" "$events"
# The next check finds nothing new and runs what was left: b's action, old's retry.
[ "$(run check --json)" = 0 ] || fail "the next check: $(cat "$work/out") $(cat "$work/err")"
out_json 'sorted((h["path"].split("/")[-1], h["outcome"]) for h in r["handoffs"]) == [("b.pdf", "done"), ("old.pdf", "done")]' ||
    fail "the next check's report: $(cat "$work/out")"
grep -qxF "end b.pdf" "$events" && grep -qxF "end old.pdf" "$events" ||
    fail "the actions left did not run: $(tr '\n' ' ' <"$events" 2>/dev/null)"

case_name="a check that finds nothing new reports what it ran again"
touch "$work/fail"
scan c.pdf "c"
[ "$(run check --json)" = 1 ] || fail "the failing action: $(cat "$work/out")"
# Still failing: the check's report lists the failure and the check exits 1.
[ "$(run check --json)" = 1 ] &&
    out_json 'r["saved"] == [] and [(h["path"].split("/")[-1], h["outcome"]) for h in r["handoffs"]] == [("c.pdf", "failed")]' ||
    fail "a failed retry: $(cat "$work/out")"
rm -f "$work/fail"
[ "$(run check --json)" = 0 ] &&
    out_json '[(h["path"].split("/")[-1], h["outcome"]) for h in r["handoffs"]] == [("c.pdf", "done")]' ||
    fail "a retry that worked: $(cat "$work/out")"
[ "$(run history --json)" = 0 ] && python3 -c '
import json, sys
h = [x for e in json.load(open(sys.argv[1])) if e["name"] == "c.pdf" for x in e["handoffs"]]
assert [(x["outcome"], x["attempts"]) for x in h] == [("done", 3)], h' "$work/out" ||
    fail "the history: $(cat "$work/out")"
# watch's first check finds nothing new either: its retry is a `handoff` event.
touch "$work/fail"
scan w.pdf "w"
[ "$(run check --json)" = 1 ] || fail "the failing action: $(cat "$work/out")"
rm -f "$work/fail"
timeout -s TERM 20 "$cli" watch --json >"$work/watch.out" 2>"$work/watch.err" </dev/null &
watcher=$!
for _ in $(seq 150); do
    grep -q '"check_ended"' "$work/watch.out" && break
    sleep 0.1
done
kill -TERM "$watcher" 2>/dev/null
wait "$watcher"
python3 - "$work/watch.out" <<'PY' || fail "watch --json: $(cat "$work/watch.out") $(tail -3 "$work/watch.err")"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
h = [(e["path"].split("/")[-1], e["outcome"]) for e in events if e["event"] == "handoff"]
ended = [e for e in events if e["event"] == "check_ended"]
assert h == [("w.pdf", "done")] and ended and ended[0]["status"] == "nothing_new", events
PY

case_name="a second SIGTERM during the actions"
rm -f "$events"
touch "$work/slow"
for n in d e f; do scan "$n.pdf" "$n"; done
check_in_background
wait_event "start d.pdf" || fail "the first action did not start: $(cat "$work/err")"
kill -TERM "$bg"
sleep 0.5
kill -TERM "$bg"
wait_check 30
[ "$rc" = 143 ] || fail "exit status $rc: $(cat "$work/err")"
grep -q "start e.pdf" "$events" && fail "an action started after the signals"
rm -f "$work/slow"
[ "$(run handoff retry --json)" = 0 ] &&
    out_json 'sorted((h["path"].split("/")[-1], h["outcome"]) for h in r) == [("d.pdf", "done"), ("e.pdf", "done"), ("f.pdf", "done")]' ||
    fail "handoff retry: $(cat "$work/out") $(cat "$work/err")"
[ "$(run handoff retry)" = 0 ] && grep -q "Nothing to retry" "$work/err" || fail "a second retry: $(cat "$work/err")"

case_name="SIGKILL while a later document downloads"
slow_note | configure
rm -f "$events"
scan i.pdf "i"
curl -s -f -X POST "$sim_admin/scan" -d '{"box":"demo","fileName":"j.pdf","size":3000000,"notify":false}' >/dev/null
# Slow bodies: j's takes many seconds, long after i is saved.
curl -s -f -X POST "$sim_admin/faults" -d '{"match":"download","count":2,"chunk_delay":0.05}' >/dev/null
check_in_background
for _ in $(seq 300); do
    [ -e "$work/scans/i.pdf" ] && break
    sleep 0.1
done
[ -e "$work/scans/i.pdf" ] || fail "i.pdf was not saved: $(cat "$work/err")"
kill -KILL "$bg"
wait "$bg" 2>/dev/null
curl -s -f -X DELETE "$sim_admin/faults" >/dev/null
[ -e "$events" ] && fail "an action ran before the kill: $(tr '\n' ' ' <"$events")"
[ "$(run handoff retry --json)" = 0 ] &&
    out_json '[(h["path"].split("/")[-1], h["outcome"]) for h in r] == [("i.pdf", "done")]' ||
    fail "handoff retry after the kill: $(cat "$work/out") $(cat "$work/err")"
grep -qxF "end i.pdf" "$events" || fail "i's action did not run: $(tr '\n' ' ' <"$events" 2>/dev/null)"
# j stays in the box for the next check, which saves it and runs its action.
rm -f "$events"
[ "$(run check --json)" = 0 ] && grep -qxF "end j.pdf" "$events" ||
    fail "the next check: $(cat "$work/out") $(cat "$work/err")"

case_name="SIGKILL while moving to another file system"
if mount_tmpfs "$work/other" 128m; then
    {
        cat <<TOML
[[after_download]]
action = "move_to"
folder = "$work/other"

TOML
        slow_note
    } | configure
    # What a copy killed two days ago left, and a hidden file of someone else's.
    printf 'half' >"$work/other/.pellora-copy-0123456789abcdef.tmp"
    printf 'theirs' >"$work/other/.keep.tmp"
    touch -d '2 days ago' "$work/other/.pellora-copy-0123456789abcdef.tmp" "$work/other/.keep.tmp"
    rm -f "$events"
    touch "$work/slow"
    for n in g h; do
        curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"demo\",\"fileName\":\"$n.pdf\",\"size\":25000000,\"notify\":false}" >/dev/null
    done
    check_in_background
    wait_event "start g.pdf" || fail "the action after the move did not start: $(cat "$work/err")"
    kill -KILL "$bg"
    wait "$bg" 2>/dev/null
    [ "$(run history --json)" = 0 ] && python3 - "$work/out" "$work/other" <<'PY' || fail "the history after the kill: $(cat "$work/out")"
import json, os, sys
entries = {e["name"]: e for e in json.load(open(sys.argv[1]))}
g, h = entries["g.pdf"], entries["h.pdf"]
assert g["paths"] == [os.path.join(sys.argv[2], "g.pdf")] and os.path.isfile(g["paths"][0]), g
assert [x["outcome"] for x in g["handoffs"]] == ["done", "pending"], g
assert [x["outcome"] for x in h["handoffs"]] == ["pending", "pending"], h
PY
    rm -f "$work/slow"
    [ "$(run handoff retry --json)" = 0 ] &&
        out_json 'sorted((h["action"], h["path"].split("/")[-1]) for h in r) == [("move_to '"$work/other"'", "h.pdf"), ("note", "g.pdf"), ("note", "h.pdf")]' ||
        fail "handoff retry: $(cat "$work/out") $(cat "$work/err")"
    [ "$(stat -c %s "$work/other/h.pdf" 2>/dev/null)" = 25000000 ] && [ ! -e "$work/scans/h.pdf" ] ||
        fail "h.pdf was not moved: $(ls -A "$work/other" "$work/scans")"
    [ "$(ls -A "$work/other" | sort | tr '\n' ' ')" = ".keep.tmp g.pdf h.pdf " ] ||
        fail "what is in the other file system: $(ls -A "$work/other")"
    [ "$(run history --json)" = 0 ] && python3 - "$work/out" "$work/other" <<'PY' || fail "the history after the retry: $(cat "$work/out")"
import json, os, sys
entries = {e["name"]: e for e in json.load(open(sys.argv[1]))}
for n in ("g.pdf", "h.pdf"):
    assert entries[n]["paths"] == [os.path.join(sys.argv[2], n)], entries[n]
    assert [x["outcome"] for x in entries[n]["handoffs"]] == ["done", "done"], entries[n]
PY
else
    echo "SKIP [$case_name]: needs root to mount a tmpfs"
fi

case_name="a copy into a full consume folder"
if mount_tmpfs "$work/full" 1m; then
    configure <<TOML
[[after_download]]
action = "copy_to"
folder = "$work/full"
TOML
    curl -s -f -X POST "$sim_admin/scan" -d '{"box":"demo","fileName":"k.pdf","size":2000000,"notify":false}' >/dev/null
    [ "$(run check --json)" = 1 ] &&
        out_json '[(h["outcome"], "No space left on device" in h["text"]) for h in r["handoffs"]] == [("failed", True)]' ||
        fail "the copy's result: $(cat "$work/out") $(cat "$work/err")"
    [ -z "$(ls -A "$work/full")" ] || fail "the full folder holds: $(ls -A "$work/full")"
else
    echo "SKIP [$case_name]: needs root to mount a tmpfs"
fi

case_name="a name beginning with -- never becomes an option"
cat >"$work/record.sh" <<SH
#!/bin/sh
for a in "\$@"; do printf '%s\n' "\$a"; done >> "$work/args.txt"
SH
chmod +x "$work/record.sh"
mkdir -p "$work/tar" "$work/cp"
configure <<TOML
[[after_download]]
action = "command"
command = ["tar", "-C", "{folder}", "-rf", "$work/tar/scans.tar", "{name}"]

[[after_download]]
action = "command"
command = ["sh", "-c", "cd \"\$1\" && shift && exec cp \"\$@\"", "sh", "{folder}", "{name}", "$work/cp/"]

[[after_download]]
action = "command"
command = ["$work/record.sh", "{name}", "{box}", "{device}", "{path}"]
TOML
# What the printer chose: the first document is the script the second one's name would run,
# long enough that tar passes its checkpoints while it reads the archive.
python3 -c 'import json, sys; print(json.dumps({"box": "demo", "fileName": "scan-0002.pdf", "notify": False,
    "content": "touch " + sys.argv[1] + "; exit 0\n" + "#" * 300000}))' "$work/pwned" >"$work/script.json"
curl -s -f -X POST "$sim_admin/scan" -d @"$work/script.json" >/dev/null || fail "the simulator took no scan"
scan "--checkpoint-action=exec=sh scan-0002.pdf" "x"
# From the download folder, where tar's checkpoint would find that script.
[ "$(cd "$work/scans" && run check --json)" = 0 ] || fail "the check: $(cat "$work/out") $(cat "$work/err")"
[ -e "$work/pwned" ] && fail "tar ran what the document's name said"
tar -tf "$work/tar/scans.tar" 2>/dev/null | grep -qxF -- "_--checkpoint-action=exec=sh scan-0002.pdf" ||
    fail "tar's archive holds: $(tar -tf "$work/tar/scans.tar" 2>&1 | tr '\n' ' ')"
[ -f "$work/cp/_--checkpoint-action=exec=sh scan-0002.pdf" ] || fail "cp copied: $(ls -A "$work/cp")"
grep -q '^-' "$work/args.txt" && fail "an argument began with '-': $(cat "$work/args.txt")"
grep -qxF "_--checkpoint-action=exec=sh scan-0002.pdf" "$work/args.txt" ||
    fail "the recorded arguments: $(cat "$work/args.txt")"
# A box whose name begins with '-' (as configured and as the device names it).
rm -f "$work/args.txt"
scan boxed.pdf "y" -dash
[ "$(run check --json --box=-dash)" = 0 ] || fail "the check of -dash: $(cat "$work/out") $(cat "$work/err")"
grep -qxF "_-dash" "$work/args.txt" && ! grep -q '^-' "$work/args.txt" ||
    fail "the recorded arguments: $(cat "$work/args.txt" 2>/dev/null)"

[ "$failed" = 0 ] && echo PASS
exit "$failed"
