#!/usr/bin/env bash
# The real program, in the middle of a download from a device that has stopped sending, ends
# within 3 s of being told to exit, with status 0 and no partial file left. Needs a display
# (the gui layer's Xvfb).
set -uo pipefail
exe="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
pid=""
at_exit '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null'

sim_start "$sim_exe" --port 0 --admin-port 0 --box open::PERSONAL
port="$sim_port"
admin="$sim_admin"
curl -s -X POST "$admin/scan" -d '{"box": "open", "fileName": "big.pdf", "content": "x"}' >/dev/null
curl -s -X POST "$admin/faults" -d '{"match": "download", "delay": 60}' >/dev/null

home="$work/home"
mkdir -p "$home/.pellora" "$home/downloads"
cat >"$home/.pellora/Pellora_config.toml" <<TOML
[connection]
last_ip = "127.0.0.1:$port"
last_box_name = "open"
[config]
log_level = "DEBUG"
pin_storage_method = "config"
[settings]
download_on_startup = true
download_folder = "$home/downloads"
TOML

HOME="$home" "$exe" >"$work/out.log" 2>&1 &
pid=$!
# The check at start reaches the download, which the device then never answers.
for _ in $(seq 200); do
    curl -s "$admin/requests" | grep -q '"method": "GET"' && break
    sleep 0.1
done
curl -s "$admin/requests" | grep -q '"method": "GET"' || fail "the download never started"
start=$(date +%s%N)
kill -TERM "$pid"
for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
kill -0 "$pid" 2>/dev/null && fail "still running 5 s after the exit request"
wait "$pid"
rc=$?
pid=""
took_ms=$((($(date +%s%N) - start) / 1000000))
[ "$rc" -eq 0 ] || fail "exit status $rc"
echo "ended ${took_ms} ms after the exit request"
[ "$took_ms" -lt 3000 ] || fail "took ${took_ms} ms (3 s at most)"
[ -z "$(ls -A "$home/downloads")" ] || fail "left in the download folder: $(ls -A "$home/downloads")"
echo "PASS"
