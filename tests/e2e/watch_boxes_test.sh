#!/usr/bin/env bash
# Several boxes in one `pellora-cli watch`: two simulators on two loopback addresses, each
# sending its notifications from its own address, a box "dept" on both and a box of the
# configured [connection]; one notification server routes each notification by its sender and
# box name into that box's folder. `watch --json` names box and device in every event; a
# notification for a box nobody watches is dropped.
#   tests/e2e/watch_boxes_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
watcher=""
first_sim=""
at_exit '[ -z "$watcher" ] || kill -KILL "$watcher" 2>/dev/null'
at_exit '[ -z "$first_sim" ] || kill "$first_sim" 2>/dev/null'
export HOME="$work/home"
mkdir -p "$HOME/.pellora" "$work/own" "$work/one" "$work/two"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
export PELLORA_PIN=

# The second address must be usable on this loopback.
python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.2", 0))' 2>/dev/null || {
    echo "SKIP: 127.0.0.2 is not usable here"
    exit 77
}

sim_start "$sim_exe" --host 127.0.0.1 --notify-from 127.0.0.1 --notify-scheme http \
    --box dept::PERSONAL --box own::PERSONAL
first_sim="$sim_pid"
sim_pid=""
port1="$sim_port"
admin1="$sim_admin"
rm -f "$work/sim.ready"
sim_start "$sim_exe" --host 127.0.0.2 --notify-from 127.0.0.2 --notify-scheme http \
    --box dept:4321:PERSONAL --box lone::PERSONAL
port2="$sim_port"
admin2="$sim_admin"

notify_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$HOME/.pellora/Pellora_config.toml" <<TOML
[connection]
last_ip = "127.0.0.1:$port1"
last_box_name = "own"
[config]
pin_storage_method = "config"
http_server_protocol = "http"
[settings]
download_folder = "$work/own"
auto_download_interval_minutes = 60
enable_scan_notification_server = true
http_server_port = $notify_port

[[watch]]
device = "127.0.0.1:$port1"
box = "dept"
download_folder = "$work/one"

[[watch]]
device = "127.0.0.2:$port2"
box = "dept"
download_folder = "$work/two"
file_name_template = "two-{name}"
pin_file = "dept.pin"
TOML
# The second device's box has a PIN, given in a file beside the configuration, as a service
# without a credential store has it.
printf '4321\n' >"$HOME/.pellora/dept.pin"

timeout 120 "$cli" watch --json >"$work/events" 2>"$work/watch.err" &
watcher=$!
subscribed() { curl -s "$1/state" | grep -q "\"subscriptionPort\": $notify_port"; }
for _ in $(seq 150); do
    subscribed "$admin1" && subscribed "$admin2" && break
    sleep 0.1
done
subscribed "$admin1" && subscribed "$admin2" ||
    fail "both devices were not asked for notifications: $(cat "$work/watch.err")"
# Each box's first check has ended before the scans, so only the notifications fetch them.
for _ in $(seq 150); do
    [ "$(grep -c '"check_ended"' "$work/events")" -ge 3 ] && break
    sleep 0.1
done

scan() { curl -s -f -X POST "$1/scan" -d "{\"box\":\"$2\",\"fileName\":\"$3\",\"content\":\"$4\"}" >/dev/null; }
scan "$admin1" dept a.pdf from-one
scan "$admin2" dept b.pdf from-two
scan "$admin1" own c.pdf from-own
# A box this watch does not serve: its notification is dropped.
scan "$admin2" lone d.pdf lonely
for _ in $(seq 150); do
    [ -s "$work/one/a.pdf" ] && [ -s "$work/two/two-b.pdf" ] && [ -s "$work/own/c.pdf" ] && break
    sleep 0.1
done
[ "$(cat "$work/one/a.pdf" 2>/dev/null)" = from-one ] ||
    fail "the first device's dept box did not reach its folder: $(ls -A "$work/one") $(cat "$work/watch.err")"
[ "$(cat "$work/two/two-b.pdf" 2>/dev/null)" = from-two ] ||
    fail "the second device's dept box did not reach its folder under its own template: $(ls -A "$work/two") $(cat "$work/watch.err")"
[ "$(cat "$work/own/c.pdf" 2>/dev/null)" = from-own ] ||
    fail "the configured box did not reach its folder: $(ls -A "$work/own")"
for _ in $(seq 50); do
    curl -s "$admin2/notifications" | grep -q '"box": "lone", .*"status": 200' && break
    sleep 0.1
done

kill -TERM "$watcher"
rc=0
wait "$watcher" || rc=$?
watcher=""
[ "$rc" = 0 ] || fail "watch exited $rc on SIGTERM: $(cat "$work/watch.err")"
[ -z "$(ls -A "$work/one" | grep -v a.pdf)" ] && [ -z "$(ls -A "$work/two" | grep -v two-b.pdf)" ] ||
    fail "a document went to the wrong folder: one: $(ls -A "$work/one") two: $(ls -A "$work/two")"

python3 - "$work/events" "$port1" "$port2" <<'PY' || fail "the events: $(cat "$work/events")"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
one, two = "127.0.0.1:" + sys.argv[2], "127.0.0.2:" + sys.argv[3]
watching = sorted((e["device"], e["box"]) for e in events if e["event"] == "watching")
assert watching == sorted([(one, "own"), (one, "dept"), (two, "dept")]), watching
for e in events:
    if e["event"] in ("saved", "failed", "handoff", "check_ended", "watching"):
        assert e.get("box") and e.get("device"), e
saved = {(e["device"], e["box"], e["name"]) for e in events if e["event"] == "saved"}
assert saved == {(one, "dept", "a.pdf"), (two, "dept", "two-b.pdf"), (one, "own", "c.pdf")}, saved
server = [(e["device"], e["box"]) for e in events
          if e["event"] == "check_ended" and e["trigger"] == "server"]
assert sorted(server) == sorted([(one, "dept"), (two, "dept"), (one, "own")]), server
assert events[-1]["event"] == "stopped" and events[-1]["status"] == 0, events[-1]
PY
grep -q "names box 'lone', which is not watched here; it was dropped" "$HOME/.pellora/pellora.log" ||
    fail "the dropped notification was not logged: $(grep -i lone "$HOME/.pellora/pellora.log")"
[ ! -e "$work/one/d.pdf" ] && [ ! -e "$work/two/d.pdf" ] && [ ! -e "$work/own/d.pdf" ] ||
    fail "the unwatched box was downloaded"
# The plain lines of a watch of several boxes name the box: a document waiting in the second
# device's box is fetched by its first check.
scan "$admin2" dept g.pdf waiting
timeout 60 "$cli" watch >"$work/plain.out" 2>"$work/plain.err" &
watcher=$!
for _ in $(seq 150); do
    grep -q "two-g.pdf" "$work/plain.out" && break
    sleep 0.1
done
kill -TERM "$watcher"
wait "$watcher"
watcher=""
grep -qxF "Saved $work/two/two-g.pdf (box 'dept' on 127.0.0.2:$port2)" "$work/plain.out" ||
    fail "the saved line does not name its box: $(cat "$work/plain.out" "$work/plain.err")"
[ "$(grep -c "Watching box " "$work/plain.err")" = 3 ] ||
    fail "not one watching line per box: $(cat "$work/plain.err")"

# The other commands name a watched box by --box (and --device where the name is on both).
timeout 60 "$cli" status >"$work/status" 2>"$work/status.err"
grep -qF "Watched box 'dept' on 127.0.0.2:$port2:" "$work/status" &&
    grep -qF "Watched box 'dept' on 127.0.0.1:$port1:" "$work/status" ||
    fail "status does not report every box: $(cat "$work/status" "$work/status.err")"
grep -q "dept.pin" "$work/status" ||
    fail "status does not say the second box's PIN comes from its file: $(cat "$work/status")"
scan "$admin2" dept e.pdf by-hand
# Its PIN comes from the table's pin_file (PELLORA_PIN, which would win, is unset for it).
timeout 60 env -u PELLORA_PIN "$cli" check --box dept --device "127.0.0.2:$port2" >"$work/out" 2>"$work/err" ||
    fail "check of the second device's box: $(cat "$work/err")"
[ "$(cat "$work/two/two-e.pdf" 2>/dev/null)" = by-hand ] ||
    fail "check --box took the table's folder and template: $(ls -A "$work/two") $(cat "$work/out")"
scan "$admin2" lone f.pdf listed
timeout 60 "$cli" list --box lone --device "127.0.0.2:$port2" >"$work/out" 2>"$work/err" &&
    grep -q "f.pdf" "$work/out" || fail "list --box --device: $(cat "$work/out" "$work/err")"
# The file keeps [connection]'s PIN only: a watched box's PIN would replace it, so it is refused.
rc=0
printf '1234\n' | timeout 60 "$cli" pin set --device "127.0.0.2:$port2" --box dept \
    >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 2 ] && grep -q "needs the credential store" "$work/err" ||
    fail "pin set of a watched box into the file exited $rc: $(cat "$work/err")"
echo "PASS"
