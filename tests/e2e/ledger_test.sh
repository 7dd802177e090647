#!/usr/bin/env bash
# Nothing lost whatever the printer does: pellora-cli against a simulator that lists a document
# until it was downloaded, or (with --marks-read-on-listing) one that lists it only once.
# `list` then `check`; a document refused once; a check stopped by SIGTERM, one killed in the
# middle of a batch; a pending document the device forgot (404); two checks at once on one
# home; two watches on one home, one of them notified. Each time every document is saved
# exactly once, byte for byte.
#   tests/e2e/ledger_test.sh PELLORA_CLI SIMULATOR [SIMULATOR OPTION...]
set -uo pipefail
cli="$1"
sim_exe="$2"
shift 2
. "$(dirname "$0")/../lib/sim.sh"
keep_going_after_failures
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
export PELLORA_PIN=
boxes=()
for b in listed failed stopped killed forgot twice watched; do boxes+=(--box "$b::PERSONAL"); done
sim_start "$sim_exe" "${boxes[@]}" --log-level WARNING "$@"
scan() {
    curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"$1\",\"fileName\":\"$2\",\"size\":$3,\"notify\":false}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["filePath"])'
}
# Each case has a home (history) and a folder of its own.
home() { export HOME="$work/home-$1"; mkdir -p "$HOME" "$work/$1"; }
check() { timeout 60 "$cli" check --device "$sim_device" --box "$1" --folder "$work/$1" >"$work/out" 2>"$work/err"; echo $?; }
# Every scanned document of box $1 is in its folder once, with the simulator's bytes.
all_saved_once() {
    local box="$1" path name
    for path in $(cat "$work/$box.paths"); do
        name="${path##*_}"
        curl -s "$sim_admin/content?filePath=$path" -o "$work/expected" &&
            cmp -s "$work/expected" "$work/$box/$name" || { echo "$name differs or is missing"; return 1; }
    done
    [ "$(ls "$work/$box" | grep -c ' (1)')" = 0 ] || { echo "saved twice: $(ls "$work/$box")"; return 1; }
    [ "$(ls "$work/$box" | grep -vc '^\.')" = "$(wc -l <"$work/$box.paths")" ] ||
        { echo "the folder holds $(ls "$work/$box")"; return 1; }
}
faults() { curl -s -f -X POST "$sim_admin/faults" -d "$1" >/dev/null; }
no_faults() { curl -s -f -X DELETE "$sim_admin/faults" >/dev/null; }

case_name="list, then check"
home listed
for n in 1 2 3; do scan listed "l$n.pdf" 1000; done >"$work/listed.paths"
timeout 60 "$cli" list --device "$sim_device" --box listed >"$work/out" 2>"$work/err" ||
    fail "list: $(cat "$work/err")"
[ "$(wc -l <"$work/out")" = 3 ] || fail "list showed: $(cat "$work/out")"
[ "$(check listed)" = 0 ] || fail "the check after list: $(cat "$work/err")"
msg=$(all_saved_once listed) || fail "$msg"

case_name="a document refused once"
home failed
for n in 1 2; do scan failed "f$n.pdf" 1000; done >"$work/failed.paths"
timeout 60 "$cli" config set config.max_download_retries 0 >/dev/null
faults '{"match":"download","count":1,"status":500,"content_type":"text/plain","body":"oops"}'
[ "$(check failed)" = 1 ] || fail "the check with a refusal: $(cat "$work/err")"
no_faults
[ "$(check failed)" = 0 ] || fail "the next check: $(cat "$work/err")"
msg=$(all_saved_once failed) || fail "$msg"

case_name="a check stopped by SIGTERM"
home stopped
for n in 1 2 3 4 5; do scan stopped "s$n.bin" 200000; done >"$work/stopped.paths"
faults '{"match":"download","count":1,"chunk_delay":0.05}'
timeout 60 "$cli" check --device "$sim_device" --box stopped --folder "$work/stopped" \
    >"$work/out" 2>"$work/err" &
checker=$!
for _ in $(seq 300); do ls -A "$work/stopped" | grep -q '\.part$' && break; sleep 0.1; done
kill -TERM "$(pgrep -P "$checker" -x pellora-cli)"
wait "$checker"
[ "$(ls "$work/stopped" | grep -vc '^\.')" = 1 ] || fail "SIGTERM left: $(ls -a "$work/stopped")"
no_faults
[ "$(check stopped)" = 0 ] || fail "the check after SIGTERM: $(cat "$work/err")"
msg=$(all_saved_once stopped) || fail "$msg"

case_name="a check killed in the middle of a batch"
home killed
for n in $(seq -w 1 20); do scan killed "k$n.bin" 60000; done >"$work/killed.paths"
timeout 60 "$cli" config set config.delay_between_files_seconds 0 >/dev/null
faults '{"match":"download","count":20,"chunk_delay":0.02}'
timeout 60 "$cli" check --device "$sim_device" --box killed --folder "$work/killed" \
    >/dev/null 2>&1 &
checker=$!
for _ in $(seq 300); do
    [ "$(ls "$work/killed" | grep -c '^k.*\.bin$')" -ge 5 ] && break
    sleep 0.1
done
kill -KILL "$(pgrep -P "$checker" -x pellora-cli)"
wait "$checker" 2>/dev/null
no_faults
[ "$(check killed)" = 0 ] || fail "the check after SIGKILL: $(cat "$work/err")"
msg=$(all_saved_once killed) || fail "$msg"

case_name="a pending document the device forgot"
home forgot
path=$(scan forgot gone.pdf 1000)
faults '{"match":"download","count":1,"status":503,"content_type":"text/plain","body":"busy"}'
timeout 60 "$cli" config set config.max_download_retries 0 >/dev/null
[ "$(check forgot)" = 1 ] || fail "the refused check: $(cat "$work/err")"
no_faults
# Another client takes it, and the device forgets it.
curl -s -f -X POST "$sim_admin/config" -d '{"forget_after_download":true}' >/dev/null
curl -s -k "https://$sim_device/hp/device/webservices/ext/svcmgt/com.korvan.ovl.qtascanbox/webservicetask?filePath=$path&pin=" -o /dev/null
[ "$(check forgot)" = 1 ] && grep -q "404" "$work/err" || fail "the forgotten document: $(cat "$work/err")"
HOME="$HOME" timeout 60 "$cli" history --json >"$work/out" 2>"$work/err"
python3 -c 'import json,sys; [e] = json.load(open(sys.argv[1])); assert e["outcome"] == "gone", e' \
    "$work/out" || fail "the history: $(cat "$work/out")"
[ "$(check forgot)" = 0 ] && ! grep -q "gone.pdf" "$work/err" || fail "told twice: $(cat "$work/err")"
curl -s -f -X POST "$sim_admin/reset" >/dev/null 2>&1 || true

case_name="two checks at once on one home"
home twice
for n in $(seq -w 1 10); do scan twice "t$n.bin" 30000; done >"$work/twice.paths"
faults '{"match":"download","count":20,"chunk_delay":0.005}'
mkdir -p "$work/twice-a" "$work/twice-b"
timeout 60 "$cli" check --device "$sim_device" --box twice --folder "$work/twice-a" >/dev/null 2>&1 &
a=$!
timeout 60 "$cli" check --device "$sim_device" --box twice --folder "$work/twice-b" >/dev/null 2>&1 &
b=$!
wait "$a" "$b"
no_faults
cat "$work/twice-a"/* "$work/twice-b"/* >/dev/null 2>&1
[ "$(ls "$work/twice-a" "$work/twice-b" | grep -c '^t.*\.bin$')" = 10 ] ||
    fail "two checks saved: $(ls "$work/twice-a") | $(ls "$work/twice-b")"
mv "$work/twice-a"/* "$work/twice-b"/* "$work/twice/" 2>/dev/null
msg=$(all_saved_once twice) || fail "$msg"

case_name="two watches on one home"
home watched
notify_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$HOME/.pellora"
cat >"$HOME/.pellora/Pellora_config.toml" <<TOML
[connection]
last_ip = "$sim_device"
last_box_name = "watched"
[config]
delay_between_files_seconds = 0
[settings]
download_folder = "$work/watched"
auto_download_enabled = true
enable_scan_notification_server = true
enable_notification_server_ip_filtering = false
http_server_port = $notify_port
http_auth_token = "a-token-both-watches-read-from-the-file-0123456789"
TOML
# The token is in the file already, as after the first start: two first starts would each make
# one, and the device would notify with the later one.
# Waiting before both start: their first checks, one a second after each start, meet.
for n in $(seq -w 1 8); do scan watched "w$n.bin" 30000; done >"$work/watched.paths"
faults '{"match":"download","count":8,"chunk_delay":0.01}'
timeout 120 "$cli" watch >"$work/wa.out" 2>"$work/wa.err" &
wa=$!
timeout 120 "$cli" watch >"$work/wb.out" 2>"$work/wb.err" &
wb=$!
at_exit "kill -KILL $wa $wb 2>/dev/null"
# One of them serves the notifications; the other cannot take the port and only checks.
for _ in $(seq 200); do
    [ "$(cat "$work/wa.err" "$work/wb.err" | grep -c "Watching box 'watched'")" = 2 ] && break
    sleep 0.1
done
for _ in $(seq 300); do
    [ "$(ls "$work/watched" | grep -c '^w.*\.bin$')" -ge 8 ] && break
    sleep 0.1
done
no_faults
# Scanned now, with a notification: the watch that serves them fetches these.
for n in 9 10 11; do
    curl -s -f -X POST "$sim_admin/scan" \
        -d "{\"box\":\"watched\",\"fileName\":\"w$n.bin\",\"size\":1000,\"notify\":true}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["filePath"])' >>"$work/watched.paths"
done
for _ in $(seq 300); do
    [ "$(ls "$work/watched" | grep -c '^w.*\.bin$')" -ge 11 ] && break
    sleep 0.1
done
kill -TERM "$(pgrep -P "$wa" -x pellora-cli)" "$(pgrep -P "$wb" -x pellora-cli)" 2>/dev/null
wait "$wa" "$wb"
grep -q "is already in use" "$work/wa.err" "$work/wb.err" ||
    fail "both watches took the port: $(cat "$work/wa.err" "$work/wb.err")"
msg=$(all_saved_once watched) || fail "$msg; $(cat "$work/wa.err" "$work/wb.err")"

exit "$failed"
