#!/usr/bin/env bash
# Mistakes pellora-cli says at once rather than silently, against the device simulator: a
# download folder that is not there (a share not mounted) for check, fetch and watch's start,
# and in a running watch; mistakes of the configuration file said by check, watch and status;
# a wrong PIN or an unknown box for pin set and status --device-check; a watch of a SHARED box, which ends after its first listing; a
# --since that is no day.
#   tests/e2e/loud_mistakes_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
# A Secret Service of its own unless the caller runs one (the e2e layer does).
if [ -z "${PELLORA_KEYRING_INNER:-}" ]; then
    exec "$(dirname "$0")/with-keyring" "$0" "$@"
fi
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
watcher=""
at_exit '[ -z "$watcher" ] || kill -KILL "$watcher" 2>/dev/null'
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME/.pellora"
unset DISPLAY PELLORA_PIN
conf="$HOME/.pellora/Pellora_config.toml"
run() { timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }

PIN=97531  # a PIN that nothing else in the run contains
sim_start "$sim_exe" --box demo::PERSONAL --box shared::SHARED --box locked:$PIN:PERSONAL --log-level WARNING
scan() { curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"$1\",\"fileName\":\"$2\",\"content\":\"$3\",\"notify\":${4:-false}}" >/dev/null; }
notify_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# FOLDER [NOTIFICATIONS [BOX]]: the configuration of these cases.
configure() {
    python3 - "$conf" "$sim_device" "$1" "${2:-false}" "$notify_port" "${3:-demo}" <<'PY'
import json, sys
conf, device, folder, notify, port, box = sys.argv[1:]
open(conf, "w").write(f"""[connection]
last_ip = "{device}"
last_box_name = "{box}"
[settings]
download_folder = {json.dumps(folder)}
enable_scan_notification_server = {notify}
enable_notification_server_ip_filtering = false
http_server_port = {port}
""")
PY
}

case_name="a download folder that is not there"
mkdir -p "$work/share/scans"
configure "$work/share/scans"
scan demo a.pdf first
[ "$(run check)" = 0 ] && [ -s "$work/share/scans/a.pdf" ] || fail "the first check: $(cat "$work/err")"
rm -rf "$work/share"
scan demo b.pdf second
cp "$conf" "$work/conf.before"
for command in check "fetch --all-pending" watch; do
    # shellcheck disable=SC2086
    rc=$(run $command)
    [ "$rc" = 1 ] || fail "$command exited $rc: $(cat "$work/err")"
    [ "$(cat "$work/err")" = "pellora-cli: the download folder $work/share/scans does not exist — is the share mounted?" ] ||
        fail "$command said: $(cat "$work/err")"
    cmp -s "$conf" "$work/conf.before" || fail "$command changed the configuration: $(diff "$work/conf.before" "$conf")"
    [ ! -e "$work/share" ] && [ ! -e "$HOME/Downloads" ] || fail "$command made a folder: $(ls -d "$work/share" "$HOME/Downloads" 2>&1)"
done
[ "$(run status)" = 1 ] &&
    grep -qF "Problem: Download folder: the download folder $work/share/scans does not exist — is the share mounted?" "$work/err" ||
    fail "status: $(cat "$work/err")"
# Downloading elsewhere this time needs no configured folder; the file stays as it is.
[ "$(run check --folder "$work/elsewhere")" = 0 ] && [ "$(cat "$work/elsewhere/b.pdf")" = second ] ||
    fail "check --folder: $(cat "$work/err")"
cmp -s "$conf" "$work/conf.before" || fail "check --folder changed the configuration"
# The folder's name on one line, whatever it holds.
configure "$work/gone
second line"
[ "$(run check)" = 1 ] && [ "$(wc -l <"$work/err")" = 1 ] && grep -qF 'gone\x0asecond line does not exist' "$work/err" ||
    fail "a folder with a line break: $(cat "$work/err")"

case_name="a running watch whose folder goes away"
mkdir -p "$work/share/scans"
configure "$work/share/scans" true
timeout 120 "$cli" watch >"$work/watch.out" 2>"$work/watch.err" </dev/null &
watcher=$!
for _ in $(seq 100); do
    curl -s "$sim_admin/state" | grep -q "\"subscriptionPort\": $notify_port" && break
    sleep 0.1
done
grep -q "Watching box 'demo'" "$work/watch.err" || fail "watch did not start: $(cat "$work/watch.err")"
mv "$work/share" "$work/share.unmounted"
scan demo c.pdf third true
for _ in $(seq 100); do grep -q "does not exist — is the share mounted?" "$work/watch.err" && break; sleep 0.1; done
grep -qF "the download folder $work/share/scans does not exist — is the share mounted?" "$work/watch.err" ||
    fail "the failed check did not say why: $(cat "$work/watch.err")"
grep -qF "the download folder $work/share/scans does not exist" "$HOME/.pellora/pellora.log" ||
    fail "the failed check was not logged"
[ ! -e "$work/share" ] || fail "the watch made the folder"
grep -qF "download_folder = \"$work/share/scans\"" "$conf" || fail "the watch changed its setting: $(cat "$conf")"
mv "$work/share.unmounted" "$work/share"
curl -s -f -X POST "$sim_admin/notify" -d '{"box":"demo"}' >/dev/null
for _ in $(seq 100); do [ -s "$work/share/scans/c.pdf" ] && break; sleep 0.1; done
[ "$(cat "$work/share/scans/c.pdf" 2>/dev/null)" = third ] ||
    fail "the next check did not save the document: $(cat "$work/watch.err")"
kill -TERM "$(pgrep -P "$watcher" -x pellora-cli)"
wait "$watcher"
watcher=""

case_name="mistakes of the configuration file"
mkdir -p "$work/share/scans"
configure "$work/share/scans"
[ "$(run status)" = 0 ] || fail "status before the mistakes: $(cat "$work/out" "$work/err")"
[ "$(run check)" = 0 ] || fail "check before the mistakes: $(cat "$work/err")"
sed -i -e 's/^http_server_port = .*/http_server_port = "5077x"/' \
    -e 's/^\[settings\]$/[settings]\nauto_download_intervall_minutes = 3/' "$conf"
cat >>"$conf" <<'TOML'
[[after_download]]
action = "copyto"
folder = "/tmp"
TOML
cp "$conf" "$work/conf.before"
said=(
    "unknown key settings.auto_download_intervall_minutes — did you mean auto_download_interval_minutes?"
    "settings.http_server_port takes a whole number, not text; 5055 is used instead"
    "after_download #1: 'copyto' is no action — did you mean copy_to? (command, ocr, copy_to, move_to, webdav or paperless)"
)
scan demo m.pdf mistaken
# The document is saved, the action that cannot run makes the check fail.
[ "$(run check)" = 1 ] && [ "$(cat "$work/share/scans/m.pdf" 2>/dev/null)" = mistaken ] ||
    fail "check: $(cat "$work/out" "$work/err")"
for line in "${said[@]}"; do
    [ "$(grep -cxF "pellora-cli: $line" "$work/err")" = 1 ] || fail "check did not say once: $line: $(cat "$work/err")"
done
cmp -s "$conf" "$work/conf.before" || fail "check rewrote the mistakes: $(diff "$work/conf.before" "$conf")"
[ "$(run status)" = 1 ] || fail "status said Ready: $(cat "$work/out")"
grep -qxF "Warning: Configuration: ${said[0]}" "$work/err" &&
    grep -qxF "Problem: Configuration: ${said[1]}" "$work/err" &&
    grep -qxF "Problem: Configuration: ${said[2]}" "$work/err" || fail "status said: $(cat "$work/err")"
[ "$(run status --json)" = 1 ] || fail "status --json: $(cat "$work/out")"
python3 - "$work/out" <<'PY' || fail "status --json: $(cat "$work/out")"
import json, sys
r = json.load(open(sys.argv[1]))
assert not r["ok"], r
kinds = [(p["kind"], p["key"]) for p in r["config_problems"]]
assert kinds == [("unknown_key", "settings.auto_download_intervall_minutes"),
                 ("bad_value", "settings.http_server_port"), ("action", "after_download #1")], kinds
assert len(r["warnings"]) == 1, r
PY
timeout 60 "$cli" watch >"$work/watch.out" 2>"$work/watch.err" </dev/null &
watcher=$!
for _ in $(seq 100); do grep -q "Watching box" "$work/watch.err" && break; sleep 0.1; done
kill -TERM "$(pgrep -P "$watcher" -x pellora-cli)"
wait "$watcher"
watcher=""
for line in "${said[@]}"; do
    grep -qxF "pellora-cli: $line" "$work/watch.err" || fail "watch did not say: $line: $(cat "$work/watch.err")"
done

case_name="a wrong PIN or an unknown box"
configure "$work/share/scans" false locked
stored() { timeout 10 secret-tool lookup service Pellora username "$sim_device-$1"; }
pin_set() { printf '%s\n' "$1" | timeout 60 "$cli" pin set "${@:2}" >"$work/out" 2>"$work/err"; echo $?; }
[ "$(pin_set 11111)" = 1 ] && grep -qF "the device refused this PIN for box 'locked' on $sim_device; nothing was stored" "$work/err" ||
    fail "pin set of a wrong PIN: $(cat "$work/out" "$work/err")"
[ -z "$(stored locked)" ] || fail "the wrong PIN was stored"
[ "$(pin_set "$PIN" --box nobox)" = 4 ] && grep -qF "has no box 'nobox'; nothing was stored" "$work/err" ||
    fail "pin set for an unknown box: $(cat "$work/out" "$work/err")"
[ -z "$(stored nobox)" ] || fail "a PIN was stored for an unknown box"
scan locked w.pdf waiting
[ "$(pin_set "$PIN")" = 0 ] && [ "$(stored locked)" = "$PIN" ] || fail "pin set of the right PIN: $(cat "$work/err")"
[ "$(run status --device-check)" = 0 ] && grep -q "^Box listed:        PERSONAL box, 1 document(s) waiting" "$work/out" ||
    fail "status --device-check with the right PIN: $(cat "$work/out" "$work/err")"
[ "$(pin_set 11111 --no-check)" = 0 ] && [ "$(stored locked)" = 11111 ] || fail "pin set --no-check: $(cat "$work/err")"
[ "$(run status)" = 0 ] || fail "status without --device-check asked the device: $(cat "$work/err")"
[ "$(run status --device-check)" = 3 ] && grep -qF "Problem: PIN: the device refused the PIN for box 'locked'" "$work/err" ||
    fail "status --device-check with a wrong PIN: $(cat "$work/out" "$work/err")"
[ "$(run status --device-check --json)" = 3 ] && grep -q '"answer": "wrong_pin"' "$work/out" ||
    fail "status --device-check --json: $(cat "$work/out")"
configure "$work/share/scans" false nobox
[ "$(run status --device-check)" = 4 ] && grep -qF "Problem: Scan box: the device has no box 'nobox'" "$work/err" ||
    fail "status --device-check of an unknown box: $(cat "$work/out" "$work/err")"
# The listings took nothing: the document waits for the check.
configure "$work/share/scans" false locked
printf '%s\n' "$PIN" | timeout 60 "$cli" check --pin-stdin >"$work/out" 2>"$work/err" &&
    [ "$(cat "$work/share/scans/w.pdf" 2>/dev/null)" = waiting ] || fail "the check after the listings: $(cat "$work/err")"
grep -rqF "$PIN" "$HOME" && fail "the PIN in the clear in: $(grep -rlF "$PIN" "$HOME" | tr '\n' ' ')"

case_name="a watch of a SHARED box"
# Automatic checks take PERSONAL boxes only: the watch says so once and ends, with or without
# notifications, in text and as JSON.
scan shared s.pdf shared
for notify in false true; do
    configure "$work/share/scans" "$notify" shared
    started=$SECONDS
    [ "$(run watch)" = 1 ] || fail "notifications $notify: watch exited $(cat "$work/err")"
    [ $((SECONDS - started)) -le 20 ] || fail "notifications $notify: the watch took $((SECONDS - started)) s to end"
    [ "$(grep -c "PERSONAL scan boxes" "$work/err")" = 1 ] &&
        grep -q "Stopped: Automatic download is only allowed for PERSONAL scan boxes. This box is SHARED." "$work/err" ||
        fail "notifications $notify: $(cat "$work/err")"
done
[ ! -e "$work/share/scans/s.pdf" ] || fail "the shared box's document was downloaded"
[ "$(run watch --json)" = 1 ] || fail "watch --json: $(cat "$work/out" "$work/err")"
python3 - "$work/out" <<'PY' || fail "watch --json printed: $(cat "$work/out")"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
ended = [e for e in events if e["event"] == "check_ended"]
assert len(ended) == 1 and ended[0]["status"] == "box_not_allowed", events
last = events[-1]
assert last["event"] == "stopped" and last["status"] == 1 and "SHARED" in last["reason"], last
PY

case_name="--since that is no day"
for since in 2026-13-45 2026-02-30 2026-12-16T25:00:00Z; do
    for command in history verify; do
        [ "$(run "$command" --since "$since")" = 2 ] && grep -qF "not '$since'" "$work/err" ||
            fail "$command --since $since: $(cat "$work/out" "$work/err")"
    done
done
[ "$(run history --since 2028-02-29)" = 0 ] || fail "a leap day was refused: $(cat "$work/err")"

[ "$failed" = 0 ] && echo PASS
exit "$failed"
