#!/usr/bin/env bash
# A fresh home set up and run as a service with pellora-cli alone, against the device
# simulator, the PIN in gnome-keyring: config set/get and its refusals, pin set from standard
# input and on a terminal (no echo) into the keyring, status (and what it says without a
# keyring, with the notification port taken and with a changed device key), trust (refused
# without a terminal or --yes, a no on the terminal, a changed key), and then a bare `watch`
# that downloads the box's document and ends with 0 on SIGTERM.
#   tests/e2e/cli_setup_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
# A Secret Service of its own unless the caller runs one (the e2e layer does).
if [ -z "${PELLORA_KEYRING_INNER:-}" ]; then
    exec "$(dirname "$0")/with-keyring" "$0" "$@"
fi
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
watcher=""
listener=""
at_exit '[ -z "$watcher" ] || kill -KILL "$watcher" 2>/dev/null'
at_exit '[ -z "$listener" ] || kill -KILL "$listener" 2>/dev/null'
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME"
unset DISPLAY PELLORA_PIN
PIN=86420  # a PIN that nothing else in the run contains
conf="$HOME/.pellora/Pellora_config.toml"

sim_start "$sim_exe" --box setup:$PIN:PERSONAL
run() { timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }
scan() { curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"$1\",\"fileName\":\"$2\",\"content\":\"$3\",\"notify\":false}" >/dev/null; }
# Runs ARGS... on a terminal of its own, types TEXT once PROMPT has appeared and prints what
# the terminal showed; exits with the command's status.
#   on_terminal PROMPT TEXT ARGS...
on_terminal() {
    timeout 60 python3 -c '
import os, pty, select, sys, time
prompt, text, argv = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)
seen = b""
def read_some():
    global seen
    if select.select([fd], [], [], 0.2)[0]:
        try:
            data = os.read(fd, 1024)
        except OSError:  # the terminal closed with the process
            return False
        seen += data
        return bool(data)
    return True
deadline = time.time() + 30
while prompt not in seen and time.time() < deadline:
    read_some()
os.write(fd, text + b"\n")
while read_some() and time.time() < deadline:
    pass
sys.stdout.write(seen.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))' "$@"
}
# The simulator's key in the form known_devices records.
sim_key="sha256//$(openssl x509 -in "$sim_cert" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)"

case_name="config set"
[ "$(run config set connection.last_ip "https://$sim_device/")" = 0 ] ||
    fail "the device was not set: $(cat "$work/err")"
[ "$(run config set last_box_name setup)" = 0 ] || fail "a bare key was not taken: $(cat "$work/err")"
[ "$(run config set settings.download_folder "$work/scans")" = 0 ] ||
    fail "the folder was not set: $(cat "$work/err")"
[ -d "$work/scans" ] || fail "the download folder was not made"
[ "$(run config set settings.auto_download_interval_minutes 1)" = 0 ] ||
    fail "the interval was not set: $(cat "$work/err")"
grep -qx "settings.auto_download_interval_minutes = 1" "$work/out" ||
    fail "config set printed: $(cat "$work/out")"

case_name="refusals"
[ "$(run config set settings.no_such_key 1)" = 2 ] || fail "an unknown key did not exit 2"
grep -q "unknown configuration key 'settings.no_such_key'" "$work/err" &&
    grep -q "settings.auto_download_interval_minutes" "$work/err" ||
    fail "an unknown key without the list of keys: $(cat "$work/err")"
[ "$(run config set settings.auto_download_interval_minutes 0)" = 2 ] &&
    grep -q "from 1 to 600" "$work/err" || fail "interval 0: $(cat "$work/err")"
[ "$(run config set settings.http_server_port 80)" = 2 ] &&
    grep -q "from 1024 to 65535" "$work/err" || fail "port 80: $(cat "$work/err")"
[ "$(run config set config.http_server_protocol ftp)" = 2 ] &&
    grep -q "one of http, https" "$work/err" || fail "protocol ftp: $(cat "$work/err")"
[ "$(run config set connection.pin 1234)" = 2 ] && grep -q "pin set" "$work/err" ||
    fail "the PIN through config set: $(cat "$work/err")"
[ "$(run config get nothing.here)" = 2 ] || fail "config get of an unknown key did not exit 2"

case_name="config get round trip"
[ "$(timeout 10 "$cli" config get settings.auto_download_interval_minutes)" = 1 ] ||
    fail "the refused values changed the interval"
[ "$(timeout 10 "$cli" config get connection.last_ip)" = "$sim_device" ] ||
    fail "the device reads back as '$(timeout 10 "$cli" config get connection.last_ip)'"
[ "$(timeout 10 "$cli" config get settings.download_folder)" = "$work/scans" ] ||
    fail "the folder reads back as '$(timeout 10 "$cli" config get settings.download_folder)'"
python3 - "$conf" "$sim_device" "$work/scans" <<'PY' || fail "the file: $(cat "$conf")"
import sys, tomllib
c = tomllib.load(open(sys.argv[1], "rb"))
assert c["connection"]["last_ip"] == sys.argv[2], c["connection"]
assert c["connection"]["last_box_name"] == "setup", c["connection"]
assert c["settings"]["download_folder"] == sys.argv[3], c["settings"]
assert c["settings"]["auto_download_interval_minutes"] == 1, c["settings"]
assert c["settings"]["http_server_port"] == 5055, c["settings"]
PY

case_name="pin set"
rc=0
printf '12ab\n' | timeout 60 "$cli" pin set >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 2 ] && grep -q "digits only" "$work/err" || fail "a PIN with letters: $rc $(cat "$work/err")"
rc=0
printf '%s\n' "$PIN" | timeout 60 "$cli" pin set >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 0 ] || fail "pin set exited $rc: $(cat "$work/err")"
grep -q "credential store" "$work/out" || fail "pin set printed: $(cat "$work/out")"
[ "$(timeout 10 secret-tool lookup service Pellora username "$sim_device-setup")" = "$PIN" ] ||
    fail "the keyring does not hold the PIN for $sim_device-setup"
grep -rqF "$PIN" "$HOME" "$work/out" "$work/err" &&
    fail "the PIN in the clear in: $(grep -rlF "$PIN" "$HOME" "$work/out" "$work/err" | tr '\n' ' ')"
# On a terminal: asked on it, typed without echo. The PIN is typed once the prompt is there,
# as a person would.
on_terminal "PIN for box 'setup'" "$PIN" "$cli" pin set >"$work/tty" 2>&1 ||
    fail "pin set on a terminal exited $?: $(cat -v "$work/tty")"
grep -qF "$PIN" "$work/tty" && fail "the PIN was echoed: $(cat -v "$work/tty")"
grep -q "PIN stored in the credential store" "$work/tty" || fail "pin set on a terminal: $(cat -v "$work/tty")"

case_name="status"
[ "$(run status --json)" = 0 ] || fail "status exited non-zero: $(cat "$work/out" "$work/err")"
python3 - "$work/out" "$sim_device" "$conf" <<'PY' || fail "status --json: $(cat "$work/out")"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["ok"] and r["problems"] == [], r
assert r["config_file"] == sys.argv[3], r
assert r["credential_store"] == {"needed": True, "answers": True, "error": ""}, r
assert r["pin"]["source"] == "credential_store", r
assert r["device"]["address"] == sys.argv[2] and r["device"]["answers"], r
assert r["device"]["key_standing"] == "not_recorded", r
PY
[ "$(run doctor)" = 0 ] || fail "doctor exited non-zero: $(cat "$work/err")"
grep -q "^Credential store:  answers" "$work/out" && grep -q "^Device answers:    answers" "$work/out" ||
    fail "status printed: $(cat "$work/out")"

case_name="status without a keyring"
rc=0
env -u DBUS_SESSION_BUS_ADDRESS timeout 60 "$cli" status >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 1 ] || fail "status without a keyring exited $rc"
grep -q "^Problem: Credential store: ..*pin_storage_method" "$work/err" ||
    fail "no credential-store problem with its error: $(cat "$work/err")"

case_name="status with the notification port taken"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen()
open(sys.argv[2], "w").close(); time.sleep(60)' "$port" "$work/listening" &
listener=$!
for _ in $(seq 50); do [ -e "$work/listening" ] && break; sleep 0.1; done
[ "$(run config set settings.http_server_port "$port")" = 0 ] || fail "port $port refused: $(cat "$work/err")"
[ "$(run status)" = 0 ] || fail "a taken port failed status while the server is off: $(cat "$work/err")"
[ "$(run config set settings.enable_scan_notification_server true)" = 0 ] || fail "server on: $(cat "$work/err")"
[ "$(run status)" = 1 ] && grep -q "^Problem: Notification port $port" "$work/err" ||
    fail "a taken port with the server on: $(cat "$work/out" "$work/err")"
# A device that takes the connection and never answers: status gives up after its 5 s.
[ "$(run config set connection.last_ip "127.0.0.1:$port")" = 0 ] || fail "device $port: $(cat "$work/err")"
started=$SECONDS
[ "$(run status)" = 1 ] && grep -q "^Problem: Device: Timed out: the device at 127.0.0.1:$port did not answer within 5 s" "$work/err" ||
    fail "a silent device: $(cat "$work/out" "$work/err")"
[ $((SECONDS - started)) -le 9 ] || fail "status took $((SECONDS - started)) s with a silent device"
[ "$(run config set connection.last_ip "$sim_device")" = 0 ] || fail "device back: $(cat "$work/err")"
kill "$listener"
wait "$listener" 2>/dev/null
listener=""
[ "$(run config set settings.enable_scan_notification_server false)" = 0 ] || fail "server off: $(cat "$work/err")"

case_name="trust"
[ "$(run trust --device "$sim_device")" = 2 ] && grep -q -- "--yes" "$work/err" ||
    fail "trust without a terminal or --yes: $(cat "$work/err")"
[ ! -e "$HOME/.pellora/known_devices" ] || fail "a key was recorded without a yes"
on_terminal "[y/N]" n "$cli" trust --device "$sim_device" >"$work/tty" 2>&1
rc=$?
[ "$rc" = 1 ] && grep -q "Nothing changed" "$work/tty" || fail "a no on the terminal: $rc $(cat -v "$work/tty")"
[ ! -e "$HOME/.pellora/known_devices" ] || fail "a key was recorded after a no"
[ "$(run trust --device "$sim_device" --yes)" = 0 ] || fail "trust --yes failed: $(cat "$work/err")"
grep -qF "$sim_key" "$work/out" || fail "trust did not show the key $sim_key: $(cat "$work/out")"
grep -qxF "$sim_device $sim_key" "$HOME/.pellora/known_devices" ||
    fail "known_devices: $(cat "$HOME/.pellora/known_devices")"
# The device presents another key than the one recorded (as after a new certificate): status
# says so, and trust takes the new one.
printf '%s sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n' "$sim_device" >"$HOME/.pellora/known_devices"
[ "$(run status)" = 1 ] && grep -q "NOT the key trusted before" "$work/out" &&
    grep -qF "pellora-cli trust --device $sim_device" "$work/err" ||
    fail "status with a changed key: $(cat "$work/out" "$work/err")"
[ "$(run trust --device "$sim_device" --yes)" = 0 ] && grep -q "NOT the key trusted before" "$work/err" ||
    fail "trust of a changed key: $(cat "$work/out" "$work/err")"
grep -qxF "$sim_device $sim_key" "$HOME/.pellora/known_devices" ||
    fail "the changed key was not replaced: $(cat "$HOME/.pellora/known_devices")"
[ "$(run status --json)" = 0 ] && grep -q '"key_standing": "trusted"' "$work/out" ||
    fail "status after trust: $(cat "$work/out" "$work/err")"

case_name="watch alone"
scan setup report.pdf "scanned at the printer"
timeout 60 "$cli" watch >"$work/watch.out" 2>"$work/watch.err" </dev/null &
watcher=$!
for _ in $(seq 200); do [ -s "$work/scans/report.pdf" ] && break; sleep 0.1; done
[ "$(cat "$work/scans/report.pdf" 2>/dev/null)" = "scanned at the printer" ] ||
    fail "the document did not arrive: $(cat "$work/watch.err")"
kill -TERM "$(pgrep -P "$watcher" -x pellora-cli)"
rc=0
wait "$watcher" || rc=$?
watcher=""
[ "$rc" = 0 ] || fail "watch exited $rc on SIGTERM: $(cat "$work/watch.err")"
grep -qF "$work/scans/report.pdf" "$work/watch.out" || fail "watch did not print the saved file"

case_name="secrets after every command"
token=$(python3 -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb"))["settings"]["http_auth_token"])' "$conf")
[ "$(run config show)" = 0 ] || fail "config show failed: $(cat "$work/err")"
grep -qx 'http_auth_token = "\*\*\*\*\*\*\*\*"' "$work/out" || fail "the token is not masked"
[ -n "$token" ] && ! grep -qF "$token" "$work/out" || fail "config show prints the token"
[ "$(timeout 10 "$cli" config get http_auth_token)" = "********" ] || fail "config get prints the token"
grep -rqF "$PIN" "$HOME" && fail "the PIN in the clear in: $(grep -rlF "$PIN" "$HOME" | tr '\n' ' ')"

[ "$failed" = 0 ] && echo PASS
exit "$failed"
