#!/usr/bin/env bash
# The scan-notification receiver of `pellora-cli watch` under a 90 s loopback flood of the three
# kinds seen in the field, all at once: refused notifications from 60000 addresses, unauthenticated
# `GET /` from 200 addresses, and a churn of silent connections from one address (290 a second,
# each reset after 0.9 s). Meanwhile the printer (the allowed address, 127.0.0.1) notifies every
# 2 s: each notification is answered 200 within 1 s (2 s under a sanitizer), the receiver's
# RSS stays within 5 MB of what it was once the flood had set in, and the log (DEBUG, 1 MB per
# file) keeps its first lines. Prints the figures.
#   tests/e2e/receiver_flood_test.sh PELLORA_CLI SIMULATOR FLOODER
set -uo pipefail
cli="$1"
sim_exe="$2"
flooder="$3"
. "$(dirname "$0")/../lib/sim.sh"
watcher=""
at_exit '[ -z "$watcher" ] || kill -KILL "$watcher" 2>/dev/null'
# FLOOD_KEEP=DIR keeps the work folder (logs, the printer's times) there for a look afterwards.
at_exit '[ -z "${FLOOD_KEEP:-}" ] || cp -r "$work/." "$FLOOD_KEEP"'
export HOME="$work/home"
mkdir -p "$HOME/.pellora" "$work/out" "$work/log"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
export PELLORA_PIN=
FLOOD_SECONDS=90
token="flood-test-token-0123456789"

sim_start "$sim_exe" --box demo::PERSONAL --log-level WARNING
notify_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$HOME/.pellora/Pellora_config.toml" <<TOML
[connection]
last_ip = "127.0.0.1:$sim_port"
last_box_name = "demo"
[config]
log_level = "DEBUG"
log_file_path = "$work/log/pellora.log"
http_server_protocol = "http"
[settings]
download_folder = "$work/out"
auto_download_enabled = true
enable_scan_notification_server = true
enable_notification_server_ip_filtering = true
http_server_port = $notify_port
http_auth_token = "$token"
TOML
timeout 150 "$cli" watch >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
up=""
for _ in $(seq 200); do
    up=$(curl -s --max-time 2 "http://127.0.0.1:$notify_port/" || true)
    [ "$up" = Up ] && break
    sleep 0.1
done
[ "$up" = Up ] || fail "the receiver did not serve: $(tail -n 5 "$work/watch.err")"
pid=$(pgrep -P "$watcher" -x pellora-cli)
[ -n "$pid" ] || fail "no pellora-cli process under the time limit"
log="$work/log/pellora.log"
first_lines=$(head -n 3 "$log")
[ -n "$first_lines" ] || fail "the log is empty before the flood"
# The receiver's resident memory in kB; 0 once it has ended.
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0; }

rss_before=$(rss)
flooders=()
"$flooder" refuse "$notify_port" --rate 600 --seconds $FLOOD_SECONDS --sources 127.1.0.1:60000 \
    >"$work/flood.refuse" 2>&1 &
flooders+=($!)
"$flooder" get "$notify_port" --rate 1200 --seconds $FLOOD_SECONDS --sources 127.0.9.1:200 \
    >"$work/flood.get" 2>&1 &
flooders+=($!)
"$flooder" churn "$notify_port" --rate 290 --hold 0.9 --seconds $FLOOD_SECONDS \
    --sources 127.0.0.9:1 >"$work/flood.churn" 2>&1 &
flooders+=($!)
for f in "${flooders[@]}"; do at_exit "kill $f 2>/dev/null"; done

# The printer every 2 s; the receiver's RSS with each.
started=$SECONDS
echo "flood from $(date +%T)"
rss_settled=""
rss_max=0
: >"$work/printer"
while [ $((SECONDS - started)) -lt $FLOOD_SECONDS ]; do
    t0=$(date +%s.%N)
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 10 -X POST \
        -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
        --data-binary '{"boxName":"demo"}' "http://127.0.0.1:$notify_port/scan_event" \
        >>"$work/printer"
    now=$(rss)
    if [ $((SECONDS - started)) -ge 10 ]; then
        [ -n "$rss_settled" ] || rss_settled=$now
        [ "$now" -le "$rss_max" ] || rss_max=$now
    fi
    sleep "$(python3 -c "import time; print(max(0.0, 2 - (time.time() - $t0)))")"
done
echo "printer done at $(date +%T)"
for f in "${flooders[@]}"; do wait "$f"; done
echo "flood done at $(date +%T)"
rss_end=$(rss)
[ "$rss_end" -le "$rss_max" ] || rss_max=$rss_end
watch_alive=1
kill -TERM "$pid" 2>/dev/null || watch_alive=0
wait "$watcher"
watch_rc=$?
watcher=""

cat "$work/flood.refuse" "$work/flood.get" "$work/flood.churn"
python3 - "$work/printer" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
times = sorted(float(t) for _, t in rows)
print(f"printer notifications={len(rows)} answered_200={sum(c == '200' for c, _ in rows)} "
      f"median={statistics.median(times):.3f}s max={times[-1]:.3f}s")
PY
log_bytes=$(cat "$log"* | wc -c)
echo "receiver RSS: before=${rss_before}kB settled(10 s)=${rss_settled}kB max=${rss_max}kB end=${rss_end}kB"
echo "log: $(ls "$work/log" | tr '\n' ' ')total=${log_bytes} bytes"

failed=0
[ "$watch_alive" = 1 ] || {
    echo "FAIL: pellora-cli watch ended during the flood (status $watch_rc); its last lines:"
    tail -n 5 "$work/watch.err"
    failed=1
}
# Under a sanitizer the accept loop is slower: a printer's connection whose first SYN met the
# full listen backlog (5) is sent again by the kernel a second later, so there the bound is that
# one retry. Without a sanitizer it is 1 s.
bound=1.0
[ -z "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ] || bound=2.0
python3 - "$work/printer" "$bound" <<'PY' || failed=1
import sys
bound = float(sys.argv[2])
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
late = [r for r in rows if r[0] != "200" or float(r[1]) >= bound]
if len(rows) < 40 or late:
    print(f"FAIL: the printer's notifications not answered 200 within {bound:g} s: {late} of {len(rows)}")
    sys.exit(1)
PY
for kind in refuse get; do
    answered=$(sed -n 's/.* answered=\([0-9]*\).*/\1/p' "$work/flood.$kind")
    [ "${answered:-0}" -gt 1000 ] || { echo "FAIL: the $kind flood did not reach the receiver"; failed=1; }
done
# A sanitizer's allocator keeps freed memory in quarantine: there the figure says nothing about
# the receiver, and only the other checks hold.
if [ -n "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ]; then
    echo "the RSS bound is not checked under a sanitizer"
elif [ $((rss_max - rss_settled)) -ge 5120 ]; then
    echo "FAIL: the receiver's RSS grew by $((rss_max - rss_settled)) kB during the flood"
    failed=1
fi
[ ! -e "$log.1" ] || { echo "FAIL: the log rotated during the flood"; failed=1; }
[ "$(head -n 3 "$log")" = "$first_lines" ] ||
    { echo "FAIL: the log's first lines are gone"; failed=1; }
grep -q "more requests from .* refused" "$log" ||
    { echo "FAIL: the refusals were not summed up"; failed=1; }
[ "$failed" = 0 ] && echo PASS
exit "$failed"
