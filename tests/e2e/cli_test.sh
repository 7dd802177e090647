#!/usr/bin/env bash
# pellora-cli against the device simulator on loopback, in a throw-away home: versions and usage
# errors, a check that numbers a name clash, a wrong PIN, the PIN kept out of arguments and
# logs, and `watch`: downloading at once on a scan notification, finishing the file being
# written on SIGTERM and exiting 0, and (in a second home, alongside the rest) the periodic
# check finding a document that came without a notification within one interval.
#   tests/e2e/cli_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
watcher=""
periodic=""
at_exit '[ -z "$watcher" ] || kill -KILL "$watcher" 2>/dev/null'
at_exit '[ -z "$periodic" ] || kill -KILL "$periodic" 2>/dev/null'
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
case_name="credential store"
# No credential store answers here: a command says so once, with the store's own error.
timeout 60 "$cli" check --device 127.0.0.1:9 --box demo >/dev/null 2>"$work/err"
[ "$(grep -c "the credential store cannot be read: .*D-Bus" "$work/err")" = 1 ] ||
    fail "its error is not told once: $(cat "$work/err")"
# The other commands run as with a PIN-less box: an empty PIN, the store not asked.
export PELLORA_PIN=
PIN=73519  # a PIN that nothing else in the run contains

sim_start "$sim_exe" --box demo::PERSONAL --box locked:$PIN:PERSONAL --box periodic::PERSONAL \
    --box shared::SHARED
port="$sim_port"
admin="$sim_admin"
scan() { curl -s -f -X POST "$admin/scan" -d "{\"box\":\"$1\",\"fileName\":\"$2\",\"content\":\"$3\"}" >/dev/null; }
run() { timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err"; echo $?; }
# How many times the device was asked for the new documents of box $1.
listings() {
    curl -s "$admin/requests" | python3 -c '
import json, sys
box = sys.argv[1]
print(sum(1 for r in json.load(sys.stdin)["requests"]
          if isinstance(r.get("body"), dict) and r["body"].get("operation") == "READ_NEW_DOCS"
          and box in r.get("body_raw", "")))' "$1"
}

# The periodic watcher runs from here to the end, so its interval passes while the rest runs.
mkdir -p "$work/home2/.pellora" "$work/out4"
cat >"$work/home2/.pellora/Pellora_config.toml" <<TOML
[connection]
last_ip = "127.0.0.1:$port"
last_box_name = "periodic"
[settings]
download_folder = "$work/out4"
auto_download_interval_minutes = 1
enable_scan_notification_server = false
TOML
HOME="$work/home2" timeout 170 "$cli" watch -v --json >"$work/periodic.out" 2>"$work/periodic.err" &
periodic=$!
# Its first check runs at once; a document scanned after it has ended (the timer is armed at
# the start and again after each check) waits for the next one.
for _ in $(seq 200); do
    [ "$(grep -c "Next check in" "$work/periodic.err")" -ge 2 ] && break
    sleep 0.1
done
case_name="periodic watch"
[ "$(listings periodic)" = 1 ] || fail "the periodic watch's first check did not run"
curl -s -f -X POST "$admin/scan" -d '{"box":"periodic","fileName":"p.pdf","content":"periodic","notify":false}' >/dev/null
periodic_scanned=$SECONDS

case_name="version and usage"
[ "$(timeout 10 "$cli" --version)" = "pellora-cli 0.0.1" ] || fail "--version prints '$(timeout 10 "$cli" --version)'"
[ "$(run bogus)" = 2 ] || fail "an unknown command does not exit 2"
[ "$(run check --no-such-option)" = 2 ] || fail "an unknown option does not exit 2"
[ "$(run check --folder "$work/out1")" = 2 ] || fail "no device anywhere does not exit 2"
grep -q "required" "$work/err" || fail "no device: stderr says '$(cat "$work/err")'"

case_name="check numbers a clash"
scan demo a.pdf first
scan demo a.pdf second
[ "$(run check --device "127.0.0.1:$port" --box demo --folder "$work/out1")" = 0 ] ||
    fail "exit status not 0: $(cat "$work/err")"
[ "$(cat "$work/out1/a.pdf" 2>/dev/null)" = first ] || fail "a.pdf is not the first document"
[ "$(cat "$work/out1/a (1).pdf" 2>/dev/null)" = second ] || fail "the clash was not numbered"
grep -qF "Saved $work/out1/a (1).pdf" "$work/out" || fail "stdout lacks the saved path: $(cat "$work/out")"
scan demo b.txt third
[ "$(run check --device "127.0.0.1:$port" --box demo --folder "$work/out1" --json)" = 0 ] ||
    fail "--json run failed"
python3 - "$work/out" "$work/out1/b.txt" <<'PY' || fail "--json output: $(cat "$work/out")"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["saved"] == [{"name": "b.txt", "path": sys.argv[2]}] and r["failed"] == [] and r["errors"] == [], r
PY

case_name="check takes any box the device lists"
scan shared s.pdf "for everyone"
[ "$(run check --device "127.0.0.1:$port" --box shared --folder "$work/out9")" = 0 ] ||
    fail "the check of a shared box failed: $(cat "$work/err")"
[ "$(cat "$work/out9/s.pdf" 2>/dev/null)" = "for everyone" ] ||
    fail "the shared box's document was not fetched: $(cat "$work/out")"

case_name="list shows what waits without taking it"
scan shared l1.pdf one
scan shared "l 2.pdf" two
[ "$(run list --device "127.0.0.1:$port" --box shared)" = 0 ] ||
    fail "list failed: $(cat "$work/err")"
[ "$(cat "$work/out")" = "l1.pdf"$'\n'"l 2.pdf" ] || fail "list printed: $(cat "$work/out")"
[ "$(run list --device "127.0.0.1:$port" --box shared --json)" = 0 ] &&
    python3 -c 'import json,sys; r = json.load(open(sys.argv[1]))
assert [d["name"] for d in r["documents"]] == ["l1.pdf", "l 2.pdf"] and r["box_type"] == "SHARED" and r["errors"] == [], r' \
        "$work/out" || fail "list --json: $(cat "$work/out")"
[ "$(run check --device "127.0.0.1:$port" --box shared --folder "$work/out9")" = 0 ] &&
    [ "$(cat "$work/out9/l 2.pdf" 2>/dev/null)" = two ] || fail "the listed documents were not left for the check"
[ "$(run list --device "127.0.0.1:$port" --box shared)" = 0 ] && [ "$(cat "$work/out")" = "No documents waiting." ] ||
    fail "list after the check: $(cat "$work/out" "$work/err")"
[ "$(PELLORA_PIN=11111 run list --device "127.0.0.1:$port" --box locked)" = 1 ] &&
    grep -q "Incorrect PIN.*PELLORA_PIN" "$work/err" || fail "list with a wrong PIN: $(cat "$work/err")"

case_name="an unpacked archive and a refused document in the result"
zip_b64="$(cd "$work" && mkdir -p zsrc && printf 'inner' >zsrc/in.txt &&
    python3 -c 'import base64,io,zipfile,sys
b=io.BytesIO(); z=zipfile.ZipFile(b,"w"); z.write("zsrc/in.txt","in.txt"); z.close()
print(base64.b64encode(b.getvalue()).decode())')"
curl -s -f -X POST "$admin/scan" \
    -d "{\"box\":\"demo\",\"fileName\":\"pack.zip\",\"content_base64\":\"$zip_b64\"}" >/dev/null
[ "$(run check --device "127.0.0.1:$port" --box demo --folder "$work/out5" --json)" = 0 ] ||
    fail "the archive's check failed: $(cat "$work/out")"
python3 - "$work/out" "$work/out5" <<'PY' || fail "--json output: $(cat "$work/out")"
import json, os, sys
r, folder = json.load(open(sys.argv[1])), sys.argv[2]
assert r["saved"] == [{"name": "pack.zip", "path": os.path.join(folder, "pack"),
                       "files": [os.path.join(folder, "pack", "in.txt")]}], r
assert not os.path.exists(os.path.join(folder, "pack.zip")), "the archive is still there"
PY
scan demo refused.pdf nope
curl -s -f -X POST "$admin/faults" \
    -d '{"match":"download","count":9,"status":503,"content_type":"text/plain","body":"busy"}' >/dev/null
[ "$(run check --device "127.0.0.1:$port" --box demo --folder "$work/out5" --json)" = 1 ] ||
    fail "a refused document does not exit 1: $(cat "$work/out")"
curl -s -f -X DELETE "$admin/faults" >/dev/null
python3 - "$work/out" <<'PY' || fail "--json output: $(cat "$work/out")"
import json, sys
r = json.load(open(sys.argv[1]))
[f] = r["failed"]
assert f["name"] == "refused.pdf" and f["kind"] == "device" and f["code"] == "503", r
assert r["saved"] == [], r
PY
# The refused document stays pending: the next check fetches it, though nothing new came.
[ "$(run check --device "127.0.0.1:$port" --box demo --folder "$work/out5")" = 0 ] &&
    [ "$(cat "$work/out5/refused.pdf" 2>/dev/null)" = nope ] ||
    fail "the refused document was not fetched by the next check: $(cat "$work/err")"

case_name="progress on a terminal only"
grep -q $'[\r\033]' "$work/out" "$work/err" && fail "progress drawn without a terminal"
scan demo h.pdf "$(head -c 50000 /dev/zero | tr '\0' x)"
timeout 60 script -qec "$cli check --device 127.0.0.1:$port --box demo --folder $work/out1" \
    "$work/typescript" >/dev/null 2>&1 || fail "check on a terminal failed"
grep -qF "[------------------------] h.pdf downloading: 0%" "$work/typescript" ||
    fail "no progress bar on a terminal: $(cat -v "$work/typescript")"

case_name="wrong PIN"
scan locked c.pdf secret
[ "$(PELLORA_PIN=11111 run check --device "127.0.0.1:$port" --box locked --folder "$work/out2")" = 1 ] ||
    fail "a wrong PIN does not exit 1"
grep -q "Incorrect PIN.*--pin-stdin or PELLORA_PIN" "$work/err" ||
    fail "stderr lacks the device's message and what to do: $(cat "$work/err")"
[ ! -e "$work/out2/c.pdf" ] || fail "a document came with a wrong PIN"

case_name="unreachable device"
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
[ "$(run check --device "127.0.0.1:$closed" --box demo --folder "$work/out2")" = 1 ] ||
    fail "an unreachable device does not exit 1"
[ "$(wc -l <"$work/err")" = 1 ] && grep -q "Could not connect" "$work/err" ||
    fail "not one clear line on stderr: $(cat "$work/err")"
rc=0
timeout --preserve-status -s TERM 3 "$cli" watch --device "127.0.0.1:$closed" --box demo \
    --folder "$work/out2" --json >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 0 ] || fail "watch exited $rc on SIGTERM"
python3 - "$work/out" <<'PY' || fail "watch --json events: $(cat "$work/out")"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
kinds = [e["event"] for e in events]
assert kinds[0] == "watching" and kinds[-1] == "stopped" and events[-1]["status"] == 0, kinds
ended = [e for e in events if e["event"] == "check_ended"]
assert ended and ended[0]["status"] == "failed" and ended[0]["error"]["kind"] == "network", ended
assert "Could not connect" in ended[0]["error"]["reason"], ended
assert all(e["time"].endswith("Z") for e in events), events
PY

case_name="PIN from standard input, never in arguments or logs"
echo "$PIN" | timeout 60 "$cli" check --device "127.0.0.1:$port" --box locked --folder "$work/out2" \
    --pin-stdin -v >"$work/out" 2>"$work/err" &
checker=$!
ps -o args= -p "$checker" 2>/dev/null | grep -q "$PIN" && fail "the PIN shows in the process listing"
wait "$checker" || fail "the check with the PIN on standard input failed: $(cat "$work/err")"
[ "$(cat "$work/out2/c.pdf" 2>/dev/null)" = secret ] || fail "the locked box's document did not arrive"
if grep -rqF "$PIN" "$HOME" "$work/out" "$work/err"; then
    fail "the PIN appears in: $(grep -rlF "$PIN" "$HOME" "$work/out" "$work/err" | tr '\n' ' ')"
fi

case_name="register"
echo "$PIN" | timeout 60 "$cli" register --device "127.0.0.1:$port" --box fresh --pin-stdin \
    >"$work/out" 2>"$work/err" || fail "register failed: $(cat "$work/err")"
grep -q "registered successfully" "$work/out" || fail "register printed: $(cat "$work/out")"
scan fresh g.pdf registered
[ "$(PELLORA_PIN=$PIN run check --device "127.0.0.1:$port" --box fresh --folder "$work/out5")" = 0 ] ||
    fail "the new box cannot be checked: $(cat "$work/err")"
[ "$(cat "$work/out5/g.pdf" 2>/dev/null)" = registered ] || fail "the new box's document did not arrive"
echo "$PIN" | timeout 60 "$cli" register --device "127.0.0.1:$port" --box fresh --pin-stdin --json \
    >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" = 1 ] || fail "registering an existing box exited $rc"
python3 -c 'import json,sys; r = json.load(open(sys.argv[1])); assert not r["registered"] and r["message"], r' \
    "$work/out" || fail "register --json: $(cat "$work/out")"

case_name="signals during a check"
# A slow document (a fault holds for one download) and one after it. One SIGTERM: the file
# being written is finished, the next one is not started, and the check ends as a process ended
# by SIGTERM (143).
curl -s -f -X POST "$admin/faults" -d '{"match": "download", "chunk_delay": 0.05}' >/dev/null
slow_doc() {
    curl -s -f -X POST "$admin/scan" -d "{\"box\":\"demo\",\"fileName\":\"$1\",\"size\":400000,\"notify\":false}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["filePath"])'
}
# Starts a check into $work/out6 and waits until its slow download has begun.
start_slow_check() {
    timeout 60 "$cli" check --device "127.0.0.1:$port" --box demo --folder "$work/out6" \
        >"$work/out" 2>"$work/err" &
    checker=$!
    # A loaded machine can take seconds to start a process and make its first connection.
    for _ in $(seq 300); do ls -A "$work/out6" 2>/dev/null | grep -q '\.part$' && break; sleep 0.1; done
    ls -A "$work/out6" 2>/dev/null | grep -q '\.part$' ||
        fail "the slow download did not start: $(cat "$work/err")"
    check_pid=$(pgrep -P "$checker" -x pellora-cli)
}
slow=$(slow_doc g.bin)
scan demo h.pdf after
start_slow_check
kill -TERM "$check_pid"
rc=0
wait "$checker" || rc=$?
[ "$rc" = 143 ] || fail "a check cut short by SIGTERM exited $rc, not 143: $(cat "$work/err")"
curl -s "$admin/content?filePath=$slow" -o "$work/g.expected"
cmp -s "$work/g.expected" "$work/out6/g.bin" || fail "the file being written was not finished"
[ ! -e "$work/out6/h.pdf" ] || fail "a file was started after SIGTERM"
# SIGINT, and again once the first has been taken: the second stops at once (130), leaving no
# partial file.
[ "$(run check --device "127.0.0.1:$port" --box demo --folder "$work/out7")" = 0 ] &&
    [ -e "$work/out7/h.pdf" ] || fail "the document left over was not fetched: $(cat "$work/err")"
rm -rf "$work/out6"
curl -s -f -X POST "$admin/faults" -d '{"match": "download", "chunk_delay": 0.05}' >/dev/null
slow_doc i.bin >/dev/null
start_slow_check
kill -INT "$check_pid"
first_at_ms=$(date +%s%3N)
for _ in $(seq 100); do grep -q 'Stopping after the file being written' "$work/err" && break; sleep 0.1; done
grep -q 'Stopping after the file being written' "$work/err" ||
    fail "the first SIGINT was not taken: $(cat "$work/err")"
# The same signal within 50 ms counts as a copy of the first (shells send it to the group too).
while [ $(($(date +%s%3N) - first_at_ms)) -le 100 ]; do sleep 0.02; done
second_at=$SECONDS
kill -INT "$check_pid"
rc=0
wait "$checker" || rc=$?
[ "$rc" = 130 ] || fail "a check stopped by a second SIGINT exited $rc, not 130: $(cat "$work/err")"
[ $((SECONDS - second_at)) -le 2 ] || fail "the second SIGINT took $((SECONDS - second_at)) s to stop the check"
[ ! -e "$work/out6/i.bin" ] || fail "the slow file was finished after the second SIGINT"
ls -A "$work/out6" | grep -q '\.part$' && fail "a partial file was left behind"
curl -s -f -X DELETE "$admin/faults" >/dev/null
# The document cut short is pending: the next check saves it whole.
[ "$(run check --device "127.0.0.1:$port" --box demo --folder "$work/out6")" = 0 ] &&
    [ "$(stat -c %s "$work/out6/i.bin" 2>/dev/null)" = 400000 ] ||
    fail "the document cut short was not fetched by the next check: $(cat "$work/err")"

case_name="options stay out of the configuration"
# A watch with its own device and box in a home whose file names others and has no token yet:
# the token it makes is saved, the options and the service's state are not.
mkdir -p "$work/home3/.pellora" "$work/out8"
printf '[connection]\nlast_ip = "192.0.2.1"\nlast_box_name = "other"\n[settings]\ndownload_folder = "%s"\nenable_scan_notification_server = false\n' \
    "$work/out8" >"$work/home3/.pellora/Pellora_config.toml"
HOME="$work/home3" timeout 60 "$cli" watch -v --device "127.0.0.1:$port" --box demo \
    >"$work/w3.out" 2>"$work/w3.err" &
w3=$!
for _ in $(seq 200); do
    [ "$(grep -c "Next check in" "$work/w3.err")" -ge 2 ] && break
    sleep 0.1
done
kill -TERM "$(pgrep -P "$w3" -x pellora-cli)"
wait "$w3" || fail "the watch with options exited $?: $(cat "$work/w3.err")"
python3 - "$work/home3/.pellora/Pellora_config.toml" <<'PY' || fail "the file after a watch with options: $(cat "$work/home3/.pellora/Pellora_config.toml")"
import sys, tomllib
c = tomllib.load(open(sys.argv[1], "rb"))
assert c["connection"]["last_ip"] == "192.0.2.1", c["connection"]
assert c["connection"]["last_box_name"] == "other", c["connection"]
assert not c["settings"].get("auto_download_status_on", False), c["settings"]
assert len(c["settings"].get("http_auth_token", "")) >= 32, c["settings"]
PY

case_name="a folder that cannot take the files"
[ "$(run check --device "127.0.0.1:$port" --box demo --folder "$work/out1/a.pdf")" = 2 ] &&
    grep -q "names a file" "$work/err" || fail "--folder naming a file: $(cat "$work/err")"
# How many downloads of this case's two documents the device has been asked for (the periodic
# watcher may fetch its own document meanwhile).
downloads() {
    curl -s "$admin/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin)["requests"] if r["method"] == "GET" and any(
    k == "filePath" and ("big1.bin" in v or "after2.pdf" in v) for k, v in r["query"])))'
}
# Mounts need a mount namespace of their own (root, or a sandbox that allows it).
if unshare --mount true 2>/dev/null; then
    curl -s -f -X POST "$admin/scan" -d '{"box":"demo","fileName":"big1.bin","size":300000,"notify":false}' >/dev/null
    scan demo after2.pdf after
    mkdir -p "$work/ro" "$work/full"
    # A read-only folder: no download at all, one line that says why.
    before=$(downloads)
    rc=0
    unshare --mount sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" &&
        exec timeout 60 "$2" check --device "$3" --box demo --folder "$1"' sh \
        "$work/ro" "$cli" "127.0.0.1:$port" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" = 1 ] || fail "a read-only folder exited $rc: $(cat "$work/err")"
    [ "$(wc -l <"$work/err")" = 1 ] && grep -q "Read-only file system" "$work/err" ||
        fail "not one line for a read-only folder: $(cat "$work/err")"
    [ "$(downloads)" = "$before" ] || fail "a read-only folder still cost a download"
    # A folder that fills up during the first file: it is not downloaded again, the next one
    # is not tried, and it takes no retry delay.
    before=$(downloads)
    started=$SECONDS
    rc=0
    unshare --mount sh -c 'mount -t tmpfs -o size=64k tmpfs "$1" &&
        exec timeout 60 "$2" check --device "$3" --box demo --folder "$1" --json' sh \
        "$work/full" "$cli" "127.0.0.1:$port" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" = 1 ] || fail "a full folder exited $rc: $(cat "$work/err")"
    [ $((SECONDS - started)) -le 5 ] || fail "a full folder took $((SECONDS - started)) s"
    [ "$(downloads)" = $((before + 1)) ] || fail "a full folder cost $(($(downloads) - before)) downloads, not 1"
    python3 - "$work/out" <<'PY' || fail "--json for a full folder: $(cat "$work/out")"
import json, sys
failed = {f["name"]: f for f in json.load(open(sys.argv[1]))["failed"]}
assert set(failed) == {"big1.bin", "after2.pdf"}, failed
assert failed["big1.bin"]["kind"] == "local_write", failed
assert "No space left" in failed["big1.bin"]["reason"], failed
assert failed["after2.pdf"]["kind"] == "skipped", failed
assert failed["after2.pdf"]["reason"] == "the download folder is full", failed
PY
    # With room again the next check fetches both, the one never tried included.
    [ "$(run check --device "127.0.0.1:$port" --box demo --folder "$work/roomy")" = 0 ] &&
        [ "$(ls "$work/roomy" | tr '\n' ' ')" = "after2.pdf big1.bin " ] ||
        fail "with room again: $(ls -a "$work/roomy") $(cat "$work/err")"
else
    echo "SKIP [$case_name]: no mount namespace here"
fi

case_name="watch"
notify_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$HOME/.pellora"
cat >"$HOME/.pellora/Pellora_config.toml" <<TOML
[connection]
last_ip = "127.0.0.1:$port"
last_box_name = "demo"
[settings]
download_folder = "$work/out3"
auto_download_enabled = true
enable_scan_notification_server = true
enable_notification_server_ip_filtering = false
http_server_port = $notify_port
TOML
mkdir -p "$work/out3"
timeout 120 "$cli" watch >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
# The server's start asks the device once, which subscribes it to notifications.
for _ in $(seq 100); do
    curl -s "$admin/state" | grep -q "\"subscriptionPort\": $notify_port" && break
    sleep 0.1
done
scan demo d.pdf notified
for _ in $(seq 100); do [ -s "$work/out3/d.pdf" ] && break; sleep 0.1; done
[ "$(cat "$work/out3/d.pdf" 2>/dev/null)" = notified ] ||
    fail "the notified document did not arrive: $(cat "$work/watch.err")"
# SIGTERM in the middle of a slow download: that file is finished, the next one not started.
curl -s -f -X POST "$admin/faults" -d '{"match": "download", "chunk_delay": 0.05}' >/dev/null
slow=$(curl -s -f -X POST "$admin/scan" -d '{"box":"demo","fileName":"e.bin","size":400000,"notify":false}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["filePath"])')
scan demo f.pdf after
# A notification that comes while the check for d.pdf is still ending is refused as busy (the
# next timed check would take the documents); the printer is asked to tell again meanwhile.
for i in $(seq 300); do
    ls -A "$work/out3" | grep -q '\.part$' && break
    [ $((i % 20)) = 0 ] && curl -s -f -X POST "$admin/notify" -d '{"box":"demo"}' >/dev/null
    sleep 0.1
done
ls -A "$work/out3" | grep -q '\.part$' || fail "the slow download did not start: $(ls -A "$work/out3" | tr "\n" " ") $(cat "$work/watch.err")"
# Twice at once, as a signal to a process group arrives: the copy is not the second request
# that stops at once.
watch_pid=$(pgrep -P "$watcher" -x pellora-cli)
kill -TERM "$watch_pid"
kill -TERM "$watch_pid"
rc=0
wait "$watcher" || rc=$?
watcher=""
[ "$rc" = 0 ] || fail "watch exited $rc on SIGTERM"
curl -s "$admin/content?filePath=$slow" -o "$work/e.expected"
cmp -s "$work/e.expected" "$work/out3/e.bin" ||
    fail "the file being written on SIGTERM was not finished: $(ls -A "$work/out3" | tr '\n' ' ') $(cat "$work/watch.err")"
[ ! -e "$work/out3/f.pdf" ] || fail "a file was started after SIGTERM"
ls -A "$work/out3" | grep -q '\.part$' && fail "a partial file was left behind"
grep -qF "Saved $work/out3/d.pdf" "$work/watch.out" || fail "watch did not print the saved file"
grep -qF "Watching box 'demo' on 127.0.0.1:$port: a check every 5 min and on scan notifications (https port $notify_port). Automatic checks download from PERSONAL boxes only." \
    "$work/watch.err" || fail "watch did not say what it watches: $(head -n 3 "$work/watch.err")"
grep -qvE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$work/watch.err" &&
    fail "a line on watch's standard error without its time: $(grep -vE '^[0-9]{4}-' "$work/watch.err" | head -n 2)"

case_name="periodic watch"
for _ in $(seq 900); do [ -s "$work/out4/p.pdf" ] && break; sleep 0.1; done
[ "$(cat "$work/out4/p.pdf" 2>/dev/null)" = periodic ] ||
    fail "the periodic check did not fetch the document within $((SECONDS - periodic_scanned)) s: $(cat "$work/periodic.err")"
kill -TERM "$periodic"
rc=0
wait "$periodic" || rc=$?
periodic=""
[ "$rc" = 0 ] || fail "the periodic watch exited $rc on SIGTERM"
python3 - "$work/periodic.out" "$work/out4/p.pdf" <<'PY' || fail "the periodic watch's events: $(cat "$work/periodic.out")"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
first, last = events[0], events[-1]
assert first["event"] == "watching" and first["box"] == "periodic", first
assert first["interval_minutes"] == 1, first
assert first["notifications"] == {"on": False, "reason": "switched_off"}, first
assert last == {"event": "stopped", "time": last["time"], "status": 0}, last
saved = [e for e in events if e["event"] == "saved"]
assert [(e["name"], e["path"]) for e in saved] == [("p.pdf", sys.argv[2])], saved
ended = [e for e in events if e["event"] == "check_ended"]
assert len(ended) >= 2 and all(e["trigger"] == "automatic" for e in ended), ended
assert ended[0]["status"] == "nothing_new" and ended[0]["saved"] == 0, ended
found = [e for e in ended if e["status"] == "completed"]
assert len(found) == 1 and found[0]["saved"] == 1 and found[0]["check"] == saved[0]["check"], ended
PY

case_name="device address forms"
scan demo u.pdf url
[ "$(run check --device "https://127.0.0.1:$port/" --box demo --folder "$work/out10")" = 0 ] &&
    [ "$(cat "$work/out10/u.pdf" 2>/dev/null)" = url ] ||
    fail "a URL as the address: $(cat "$work/err")"
[ -s "$work/err" ] && fail "a URL as the address is not taken silently: $(cat "$work/err")"
if python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
    "$sim_exe" --host ::1 --box v6::PERSONAL --ready-file "$work/sim6.ready" \
        >/dev/null 2>"$work/sim6.log" &
    sim6=$!
    at_exit "kill $sim6 2>/dev/null"
    for _ in $(seq 200); do [ -s "$work/sim6.ready" ] && break; sleep 0.1; done
    port6=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/sim6.ready")
    admin6="http://127.0.0.1:$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["admin_port"])' "$work/sim6.ready")"
    curl -s -f -X POST "$admin6/scan" -d '{"box":"v6","fileName":"v6.pdf","content":"six"}' >/dev/null
    [ "$(run check --device "[::1]:$port6" --box v6 --folder "$work/out10")" = 0 ] &&
        [ "$(cat "$work/out10/v6.pdf" 2>/dev/null)" = six ] ||
        fail "an IPv6 address with a port: $(cat "$work/err")"
else
    echo "SKIP [$case_name]: no IPv6 loopback here"
fi

case_name="a configuration file that cannot be parsed"
mkdir -p "$work/home5/.pellora"
printf '[connection]\nlast_ip = "127.0.0.1"\npin_typo\n' >"$work/home5/.pellora/Pellora_config.toml"
rc=$(HOME="$work/home5" run check --box demo)
[ "$rc" = 2 ] && [ "$(wc -l <"$work/err")" = 1 ] &&
    grep -qF "configuration error in $work/home5/.pellora/Pellora_config.toml at line 3" "$work/err" ||
    fail "exit $rc, stderr: $(cat "$work/err")"

case_name="help, quiet and plain terminals"
[ "$(run help check)" = 0 ] && grep -q -- "--folder" "$work/out" || fail "help check: $(cat "$work/out" "$work/err")"
[ "$(run help)" = 0 ] && grep -q "watch" "$work/out" || fail "help: $(cat "$work/out")"
[ "$(run help bogus)" = 2 ] || fail "help for an unknown command does not exit 2"
scan demo q.pdf quiet
[ "$(PELLORA_PIN= run -q check --device "127.0.0.1:$port" --box demo --folder "$work/out11")" = 0 ] ||
    fail "check -q failed: $(cat "$work/err")"
[ "$(cat "$work/out")" = "Saved $work/out11/q.pdf" ] && [ ! -s "$work/err" ] ||
    fail "check -q printed more than its result: $(cat "$work/out" "$work/err")"
# On a terminal: TERM=dumb draws no progress line, NO_COLOR keeps a failure uncoloured.
scan demo t.pdf "$(head -c 50000 /dev/zero | tr '\0' x)"
TERM=dumb timeout 60 script -qec "$cli check --device 127.0.0.1:$port --box demo --folder $work/out11" \
    "$work/typescript" >/dev/null 2>&1 || fail "check with TERM=dumb failed"
grep -q "downloading" "$work/typescript" && fail "a progress line with TERM=dumb: $(cat -v "$work/typescript")"
grep -qF "Saved $work/out11/t.pdf" "$work/typescript" || fail "TERM=dumb: $(cat -v "$work/typescript")"
timeout 60 script -qec "$cli check --device 127.0.0.1:$closed --box demo --folder $work/out11" \
    "$work/typescript" >/dev/null 2>&1
grep -qF $'\033[31m' "$work/typescript" || fail "a failure on a terminal is not in colour: $(cat -v "$work/typescript")"
NO_COLOR=1 timeout 60 script -qec "$cli check --device 127.0.0.1:$closed --box demo --folder $work/out11" \
    "$work/typescript" >/dev/null 2>&1
grep -q "Could not connect" "$work/typescript" && ! grep -qF $'\033[' "$work/typescript" ||
    fail "NO_COLOR: $(cat -v "$work/typescript")"

case_name="the notification port taken"
taken=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen()
open(sys.argv[2], "w").close(); time.sleep(120)' "$taken" "$work/holder.ready" &
holder=$!
at_exit "kill $holder 2>/dev/null"
mkdir -p "$work/home6/.pellora" "$work/out12"
cat >"$work/home6/.pellora/Pellora_config.toml" <<TOML
[connection]
last_ip = "127.0.0.1:$port"
last_box_name = "demo"
[config]
http_server_host = "127.0.0.1"
[settings]
download_folder = "$work/out12"
enable_scan_notification_server = true
http_server_port = $taken
TOML
for _ in $(seq 100); do [ -e "$work/holder.ready" ] && break; sleep 0.1; done
HOME="$work/home6" timeout 60 "$cli" watch -v >"$work/w6.out" 2>"$work/w6.err" &
w6=$!
for _ in $(seq 100); do grep -q "Next check in" "$work/w6.err" && break; sleep 0.1; done
grep -q "port $taken is already in use" "$work/w6.err" ||
    fail "no line about the taken port: $(cat "$work/w6.err")"
grep -q "scan notifications are off: the server did not start" "$work/w6.err" ||
    fail "the start line does not say notifications are off: $(cat "$work/w6.err")"
kill -0 "$w6" 2>/dev/null || fail "watch ended when the port was taken"
kill -TERM "$(pgrep -P "$w6" -x pellora-cli)"
rc=0
wait "$w6" || rc=$?
[ "$rc" = 0 ] || fail "the watch beside a taken port exited $rc"
kill "$holder" 2>/dev/null

case_name="name templates"
# Each row: file name template, subfolder template, the document's name on the device, and
# where it must arrive (relative to the download folder).
year=$(date +%Y)
day=$(date +%Y%m%d)
home7="$work/home7"
cfg() { HOME="$home7" timeout 60 "$cli" config set "$@" >/dev/null 2>"$work/err"; }
cfg connection.last_ip "127.0.0.1:$port" && cfg connection.last_box_name demo ||
    fail "config set: $(cat "$work/err")"
while IFS='|' read -r name_tpl folder_tpl device_name expected; do
    cfg settings.file_name_template "$name_tpl" && cfg settings.subfolder_template "$folder_tpl" ||
        fail "config set '$name_tpl' '$folder_tpl': $(cat "$work/err")"
    scan demo "$device_name" "$name_tpl"
    rm -rf "$work/out13"
    [ "$(HOME="$home7" run check --folder "$work/out13")" = 0 ] ||
        fail "'$name_tpl' '$folder_tpl': $(cat "$work/err")"
    [ "$(cat "$work/out13/$expected" 2>/dev/null)" = "$name_tpl" ] ||
        fail "'$name_tpl' '$folder_tpl' saved $(cd "$work/out13" && find . -type f), not $expected"
    grep -qF "Saved $work/out13/$expected" "$work/out" || fail "'$name_tpl': $(cat "$work/out")"
done <<ROWS
{name}||Scan 1.pdf|Scan 1.pdf
{date:%Y%m%d}-{stem}.{ext}||a.pdf|$day-a.pdf
{box}_{seq}.{ext}|{box}/{date:%Y}|b.pdf|demo/$year/demo_1.pdf
{box}_{seq}.{ext}|{box}/{date:%Y}|c.pdf|demo/$year/demo_2.pdf
{stem}|{device}|d:e?.pdf|127.0.0.1_$port/d_e_
ROWS
# Two documents that the template names alike: the second is numbered, nothing is asked.
cfg settings.file_name_template "scan.{ext}" && cfg settings.subfolder_template ""
scan demo x.pdf one
scan demo y.pdf two
rm -rf "$work/out13"
[ "$(HOME="$home7" run check --folder "$work/out13")" = 0 ] &&
    [ "$(cat "$work/out13/scan.pdf" 2>/dev/null)" = one ] &&
    [ "$(cat "$work/out13/scan (1).pdf" 2>/dev/null)" = two ] ||
    fail "a clash under a template: $(ls "$work/out13") $(cat "$work/err")"
# Unusable templates are refused where they are set and when a file holds one.
for bad in "settings.subfolder_template ../up" "settings.subfolder_template /abs" \
    "settings.file_name_template {box}/{name}" "settings.file_name_template {when}"; do
    # shellcheck disable=SC2086
    rc=0
    HOME="$home7" timeout 60 "$cli" config set $bad >/dev/null 2>"$work/err" || rc=$?
    [ "$rc" = 2 ] && [ "$(wc -l <"$work/err")" = 1 ] || fail "config set $bad: exit $rc, $(cat "$work/err")"
done
sed -i 's|^subfolder_template = .*|subfolder_template = "../outside"|' "$home7/.pellora/Pellora_config.toml"
[ "$(HOME="$home7" run check --folder "$work/out13")" = 2 ] &&
    grep -q "would leave the download folder" "$work/err" ||
    fail "a file holding an unusable template: $(cat "$work/err")"
sed -i 's|^subfolder_template = .*|subfolder_template = ""|' "$home7/.pellora/Pellora_config.toml"
# Archives kept as downloaded.
cfg settings.file_name_template "{name}" && cfg settings.unzip_archives false
curl -s -f -X POST "$admin/scan" \
    -d "{\"box\":\"demo\",\"fileName\":\"kept.zip\",\"content_base64\":\"$zip_b64\"}" >/dev/null
rm -rf "$work/out13"
[ "$(HOME="$home7" run check --folder "$work/out13")" = 0 ] && [ -f "$work/out13/kept.zip" ] &&
    [ ! -e "$work/out13/kept" ] || fail "unzip_archives = false: $(ls "$work/out13") $(cat "$work/err")"

case_name="history after a mixed batch"
home8="$work/home8"
mkdir -p "$home8"
# One attempt per document, and the first download refused: that one fails, the rest arrive.
HOME="$home8" timeout 60 "$cli" config set config.max_download_retries 0 >/dev/null
scan demo refused2.pdf nope
scan demo ok.pdf "history-ok"
curl -s -f -X POST "$admin/scan" \
    -d "{\"box\":\"demo\",\"fileName\":\"hist.zip\",\"content_base64\":\"$zip_b64\"}" >/dev/null
curl -s -f -X POST "$admin/faults" \
    -d '{"match":"download","count":1,"status":503,"content_type":"text/plain","body":"busy"}' >/dev/null
rc=$(HOME="$home8" run check --device "127.0.0.1:$port" --box demo --folder "$work/out14")
curl -s -f -X DELETE "$admin/faults" >/dev/null
[ "$rc" = 1 ] || fail "the mixed batch exited $rc: $(cat "$work/err")"
[ "$(HOME="$home8" run history --json)" = 0 ] || fail "history --json: $(cat "$work/err")"
python3 - "$work/out" "$work/out14" "$(printf history-ok | sha256sum | cut -c1-64)" <<'PY' || fail "history: $(cat "$work/out")"
import json, os, sys
entries, folder, digest = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
by_name = {e["name"]: e for e in entries}
assert set(by_name) == {"ok.pdf", "hist.zip", "refused2.pdf"}, entries
ok = by_name["ok.pdf"]
assert ok["outcome"] == "saved" and ok["paths"] == [os.path.join(folder, "ok.pdf")], ok
assert ok["sha256"] == digest and ok["size"] == 10 and ok["trigger"] == "command", ok
z = by_name["hist.zip"]
assert z["outcome"] == "saved" and z["paths"] == [os.path.join(folder, "hist"),
                                                 os.path.join(folder, "hist", "in.txt")], z
# Failed once: pending for the next check, with its reason.
bad = by_name["refused2.pdf"]
assert bad["outcome"] == "offered" and bad["kind"] == "device" and "503" in bad["reason"], bad
PY
[ "$(HOME="$home8" run history --failed)" = 0 ] && [ "$(wc -l <"$work/out")" = 1 ] &&
    grep -q "offered  demo  refused2.pdf" "$work/out" || fail "history --failed: $(cat "$work/out")"
[ "$(HOME="$home8" run history --pending)" = 0 ] && [ "$(wc -l <"$work/out")" = 1 ] &&
    grep -q "refused2.pdf" "$work/out" || fail "history --pending: $(cat "$work/out")"
# By hand, by its number: fetched now, and no longer pending.
id=$(sed -n 's/.*refused2\.pdf.*#\([0-9]*\)$/\1/p' "$work/out")
[ "$(HOME="$home8" run fetch 999 --device "127.0.0.1:$port" --box demo --folder "$work/out14")" = 1 ] &&
    grep -q "no pending or failed document 999" "$work/err" || fail "fetch of an unknown record: $(cat "$work/err")"
[ "$(HOME="$home8" run fetch "$id" --device "127.0.0.1:$port" --box demo --folder "$work/out14")" = 0 ] &&
    [ "$(cat "$work/out14/refused2.pdf" 2>/dev/null)" = nope ] || fail "fetch $id: $(cat "$work/out" "$work/err")"
[ "$(HOME="$home8" run history --pending)" = 0 ] && [ ! -s "$work/out" ] ||
    fail "pending after the fetch: $(cat "$work/out")"
[ "$(HOME="$home8" run fetch --device "127.0.0.1:$port" --box demo)" = 2 ] ||
    fail "fetch without a number or --all-pending: $(cat "$work/err")"

case_name="history after SIGKILL in the middle of a batch"
home9="$work/home9"
mkdir -p "$home9" "$work/out15"
HOME="$home9" timeout 60 "$cli" config set config.delay_between_files_seconds 0 >/dev/null
for n in $(seq -w 1 20); do
    curl -s -f -X POST "$admin/scan" \
        -d "{\"box\":\"shared\",\"fileName\":\"k$n.bin\",\"size\":60000,\"notify\":false}" >/dev/null
done
curl -s -f -X POST "$admin/faults" -d '{"match":"download","count":20,"chunk_delay":0.02}' >/dev/null
HOME="$home9" timeout 120 "$cli" check --device "127.0.0.1:$port" --box shared \
    --folder "$work/out15" >/dev/null 2>&1 &
killed=$!
for _ in $(seq 300); do
    [ "$(ls "$work/out15" | grep -c '^k.*\.bin$')" -ge 5 ] && break
    sleep 0.1
done
kill -KILL "$(pgrep -P "$killed" -x pellora-cli)" 2>/dev/null
wait "$killed" 2>/dev/null
curl -s -f -X DELETE "$admin/faults" >/dev/null
python3 - "$home9/.pellora/history.sqlite3" "$work/out15" <<'PY' || fail "the history after SIGKILL"
import json, os, sqlite3, sys
db, folder = sqlite3.connect(sys.argv[1]), sys.argv[2]
assert db.execute("PRAGMA quick_check").fetchone()[0] == "ok"
rows = db.execute("SELECT file_name, outcome, paths FROM documents").fetchall()
saved = {json.loads(p)[0] for _, o, p in rows if o == "saved"}
complete = {os.path.join(folder, f) for f in os.listdir(folder) if not f.startswith(".")}
assert 5 <= len(complete) < 20, complete
missing = complete - saved
assert not missing, f"complete files without a saved record: {missing}"
gone = [p for p in saved if not os.path.exists(p)]
assert not gone, f"saved records for files that are not there: {gone}"
# Every listed document has its record before any download: the rest are pending.
assert len(rows) == 20 and all(o in ("saved", "started", "offered") for _, o, _ in rows), rows
print(f"after SIGKILL: {len(complete)} files, {len(rows)} records")
PY
# The next check saves the rest, the one the kill cut short included, each once.
[ "$(HOME="$home9" run check --device "127.0.0.1:$port" --box shared --folder "$work/out15")" = 0 ] ||
    fail "the check after SIGKILL: $(cat "$work/err")"
[ "$(ls "$work/out15" | grep -c '^k[0-9]*\.bin$')" = 20 ] && ! ls "$work/out15" | grep -q ' (1)' ||
    fail "after SIGKILL and a check the folder holds: $(ls "$work/out15")"

case_name="a damaged history at start"
# The file a disk error or another program left: moved aside with one error line, the check
# downloads as usual, and a fresh history records it.
printf 'not a database, a damaged one' >"$home8/.pellora/history.sqlite3"
rm -f "$home8/.pellora/history.sqlite3-wal" "$home8/.pellora/history.sqlite3-shm"
[ "$(HOME="$home8" run history)" = 1 ] && grep -q "history.sqlite3 cannot be read" "$work/err" ||
    fail "history over a damaged file: $(cat "$work/err")"
scan demo after-damage.pdf "after"
[ "$(HOME="$home8" run check --device "127.0.0.1:$port" --box demo --folder "$work/out16")" = 0 ] &&
    [ -f "$work/out16/after-damage.pdf" ] || fail "the check over a damaged history: $(cat "$work/err")"
damaged_lines=$(cat "$home8"/.pellora/*.log* 2>/dev/null | grep -c "history.sqlite3 cannot be used")
[ "$damaged_lines" = 1 ] || fail "the damaged history's error line: $damaged_lines lines in $(ls "$home8/.pellora")"
aside=$(ls "$home8/.pellora/" | grep -c '^history\.sqlite3\.broken-[0-9TZ]*$')
[ "$aside" = 1 ] && [ "$(cat "$home8"/.pellora/history.sqlite3.broken-*[0-9Z])" = "not a database, a damaged one" ] ||
    fail "the damaged history was not kept aside: $(ls -a "$home8/.pellora")"
# Only what this check handled (the document refused earlier came this time too).
[ "$(HOME="$home8" run history)" = 0 ] && grep -q "saved  demo  after-damage.pdf" "$work/out" &&
    ! grep -q "ok.pdf\|hist.zip" "$work/out" || fail "the fresh history: $(cat "$work/out")"

case_name="the PIN after every command"
grep -rqF "$PIN" "$HOME" "$work/home2" && fail "the PIN appears in: $(grep -rlF "$PIN" "$HOME" "$work/home2")"

[ "$failed" = 0 ] && echo PASS
exit "$failed"
