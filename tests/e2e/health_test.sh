#!/usr/bin/env bash
# What a monitor reads of `pellora-cli watch` with `[settings] status_listen`: /healthz 200 while
# the printer answers, 503 once a check fails (a notification makes that check at once; the
# two-intervals rule is the unit tests'), 200 again once it answers; /metrics in Prometheus'
# text format, checked by promtool and scraped once by Prometheus itself; a value that cannot
# be used and a port that is taken end the watch at its start.
#   tests/e2e/health_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
keep_going_after_failures
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
export PELLORA_PIN=
export HOME="$work/home"
mkdir -p "$HOME/.pellora" "$work/out"
command -v promtool >/dev/null && command -v prometheus >/dev/null ||
    { echo "FAIL: prometheus and promtool are not installed (scripts/setup-deps installs them)"; exit 1; }

# A box name the label escaping must keep: a double quote and a backslash.
box='Ann "A"\scans'
box_toml='Ann \"A\"\\scans'
sim_start "$sim_exe" --box "$box::PERSONAL" --notify-scheme http --log-level WARNING
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
notify_port=$(free_port)
status_port=$(free_port)
status="http://127.0.0.1:$status_port"
write_config() {
    cat >"$HOME/.pellora/Pellora_config.toml" <<TOML
[connection]
last_ip = "$sim_device"
last_box_name = "$box_toml"
[config]
http_server_protocol = "http"
delay_between_files_seconds = 0
max_download_retries = 0
[settings]
download_folder = "$work/out"
auto_download_enabled = true
auto_download_interval_minutes = 1
enable_scan_notification_server = true
enable_notification_server_ip_filtering = false
http_server_port = $notify_port
http_auth_token = "health-test-token-0123456789"
status_listen = "$1"
TOML
}
healthz() { curl -s -o "$work/healthz" -w '%{http_code}' "$status/healthz"; }
# Waits (30 s at most) until /healthz answers $1 and the box's JSON meets the Python test $2.
wait_health() {
    local _
    for _ in $(seq 300); do
        if [ "$(healthz)" = "$1" ] && python3 -c "
import json, sys
b = json.load(open(sys.argv[1]))['boxes'][0]
sys.exit(0 if ($2) else 1)" "$work/healthz" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

case_name="a value that cannot be used"
write_config "localhost:9155"
timeout 30 "$cli" watch >"$work/bad.out" 2>"$work/bad.err"
rc=$?
[ "$rc" = 2 ] && grep -q "settings.status_listen: 'localhost' is not an IP address" "$work/bad.err" ||
    fail "exit $rc: $(cat "$work/bad.err")"
grep -q "Watching box" "$work/bad.err" && fail "it began watching: $(cat "$work/bad.err")"
timeout 30 "$cli" status >"$work/status.out" 2>&1
grep -q "Status listener: settings.status_listen: 'localhost'" "$work/status.out" ||
    fail "status did not say it: $(cat "$work/status.out")"

case_name="a port that is taken"
write_config "127.0.0.1:${sim_admin##*:}"
timeout 30 "$cli" watch >"$work/taken.out" 2>"$work/taken.err"
rc=$?
[ "$rc" = 1 ] && grep -q "The status listener cannot listen on 127.0.0.1:${sim_admin##*:}" "$work/taken.err" ||
    fail "exit $rc: $(cat "$work/taken.err")"

case_name="healthy while the printer answers"
write_config "127.0.0.1:$status_port"
timeout 150 "$cli" watch >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
at_exit "kill -KILL $watcher 2>/dev/null"
wait_health 200 "b['status'] == 'ok' and b['last_success'] is not None" ||
    fail "no healthy answer after the first check: $(healthz) $(cat "$work/healthz") $(cat "$work/watch.err")"
grep -q "Status on http://127.0.0.1:$status_port/healthz" "$work/watch.err" ||
    fail "the start did not say where: $(cat "$work/watch.err")"
scan() {
    curl -s -f -X POST "$sim_admin/scan" \
        -d "$(python3 -c 'import json,sys; print(json.dumps({"box": sys.argv[1], "fileName": sys.argv[2], "content": "hello"}))' "$box" "$1")" >/dev/null
}
scan one.pdf
for _ in $(seq 200); do [ -f "$work/out/one.pdf" ] && break; sleep 0.1; done
[ -f "$work/out/one.pdf" ] || fail "the notified document was not saved: $(cat "$work/watch.err")"
# A check that lists the box but cannot fetch a document is no failed check; the document stays
# pending.
faults() { curl -s -f -X POST "$sim_admin/faults" -d "$1" >/dev/null; }
faults '{"match":"download","count":1,"status":500,"content_type":"text/plain","body":"busy"}'
scan two.pdf
for _ in $(seq 200); do
    curl -s "$status/metrics" | grep -q '^pellora_documents_failed_total{.*} 1$' && break
    sleep 0.1
done
[ "$(healthz)" = 200 ] || fail "a document that failed made the box failing: $(cat "$work/healthz")"
[ "$(curl -s -o /dev/null -w '%{http_code}' -I "$status/healthz")" = 200 ] || fail "HEAD /healthz"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$status/")" = 404 ] || fail "GET / is not 404"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$status/healthz")" = 405 ] || fail "POST is not 405"

case_name="failing once a check fails"
notify() {
    curl -s -f -X POST "$sim_admin/notify" \
        -d "$(python3 -c 'import json,sys; print(json.dumps({"box": sys.argv[1]}))' "$box")" >/dev/null
}
faults '{"match":"read","count":1000,"status":500,"content_type":"text/plain","body":"down"}'
notify
wait_health 503 "b['status'] == 'failing' and b.get('error') and b['last_success'] is not None" ||
    fail "no failing answer after the failed check: $(healthz) $(cat "$work/healthz")"
curl -s -f "$status/metrics" >"$work/metrics" || fail "GET /metrics"

case_name="the metrics"
promtool check metrics <"$work/metrics" >"$work/promtool.out" 2>&1 ||
    fail "promtool: $(cat "$work/promtool.out")"
python3 - "$work/metrics" "$box" "$sim_device" <<'PY' || fail "the metrics: $(cat "$work/metrics")"
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
box, device = sys.argv[2], sys.argv[3]
assert text.endswith("\n"), "no final line feed"
types, samples = {}, {}
line_re = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
label_re = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')
for line in text.splitlines():
    if line.startswith("# TYPE "):
        _, _, name, kind = line.split(" ")
        assert name not in types, "two TYPE lines for " + name
        types[name] = kind
        continue
    if line.startswith("# HELP ") or not line:
        continue
    m = line_re.match(line)
    assert m, "not a sample: " + line
    name, labels, value = m.group(1), m.group(3) or "", float(m.group(4))
    assert name in types, "a sample before its TYPE: " + line
    parsed = dict((k, re.sub(r'\\(.)', lambda e: {"n": "\n"}.get(e.group(1), e.group(1)), v))
                  for k, v in label_re.findall(labels))
    samples[(name, tuple(sorted(parsed.items())))] = value
key = (("box", box), ("device", device))
def of(name, labels=key):
    return samples[(name, labels)]
assert of("pellora_documents_saved_total") == 1, samples
assert of("pellora_documents_failed_total") == 1
assert of("pellora_documents_pending") == 1
assert of("pellora_actions_failed_total") == 0
assert of("pellora_last_success_timestamp_seconds") > 1.7e9
assert of("pellora_last_check_timestamp_seconds") >= of("pellora_last_success_timestamp_seconds")
assert of("pellora_check_interval_seconds") == 60
assert of("pellora_notifications_received_total", ()) >= 3
assert of("pellora_notifications_refused_total", ()) == 0
assert of("pellora_receiver_connections_total", ()) >= 2
assert of("pellora_receiver_connections_open", ()) >= 0
for name, kind in types.items():
    assert kind == ("counter" if name.endswith("_total") else "gauge"), name
PY

case_name="scraped by Prometheus"
prom_port=$(free_port)
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: pellora
    static_configs:
      - targets: ["127.0.0.1:$status_port"]
YML
timeout 60 prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prom" \
    --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
prom=$!
at_exit "kill -KILL $prom 2>/dev/null"
query() {
    curl -s -G "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
        python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(";".join(x["metric"].get("box","") + "=" + x["value"][1] for x in r))' 2>/dev/null
}
scraped=""
for _ in $(seq 300); do
    scraped=$(query 'pellora_documents_saved_total')
    [ -n "$scraped" ] && break
    sleep 0.1
done
[ "$scraped" = "$box=1" ] || fail "Prometheus read: '$scraped'; $(tail -5 "$work/prometheus.log")"
[ "$(query 'up{job="pellora"}')" = "=1" ] || fail "the scrape is not up: $(query 'up')"
kill -TERM "$prom" 2>/dev/null
wait "$prom" 2>/dev/null

case_name="healthy again once the printer answers"
curl -s -f -X DELETE "$sim_admin/faults" >/dev/null
notify
wait_health 200 "b['status'] == 'ok' and 'error' not in b" ||
    fail "not healthy again: $(healthz) $(cat "$work/healthz")"
[ -f "$work/out/two.pdf" ] || fail "the pending document was not fetched: $(ls "$work/out")"
curl -s "$status/metrics" >"$work/metrics"
grep -q '^pellora_documents_saved_total{.*} 2$' "$work/metrics" &&
    grep -q '^pellora_documents_pending{.*} 0$' "$work/metrics" ||
    fail "the metrics after it: $(grep -v '^#' "$work/metrics")"

kill -TERM "$(pgrep -P "$watcher" -x pellora-cli)" 2>/dev/null
wait "$watcher"
rc=$?
[ "$rc" = 0 ] || fail "the watch ended with $rc: $(tail -5 "$work/watch.err")"
curl -s -o /dev/null "$status/healthz" && fail "the status listener outlived the watch"
exit "$failed"
