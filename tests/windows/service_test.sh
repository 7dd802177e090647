#!/usr/bin/env bash
# pellora-cli.exe as a Windows service under Wine's service manager: installed (LocalService,
# starting with the system, its path quoted, a configuration folder of its own whose
# configuration keeps the PIN encrypted), set up through --config-dir, started with `net
# start`, it downloads a PIN box's document from the device simulator; `net stop` ends it with
# status 0; status says each state; uninstall removes it. `service run` from a prompt is
# refused; one started before it is set up stops with status 2. A named user's service has no folder of its own and its password is asked for;
# neither the PIN nor the password lands in the prefix in the clear. The installer installs the service only when asked (/SERVICE=1, the unticked box),
# with the quoted path of the installed pellora-cli.exe; installing again stops a running
# service for the copy and starts it again; the uninstaller stops and removes it. Each
# step has its own time limit.
#
#   tests/windows/service_test.sh <build-dir>     (<build-dir>/Pellora-Setup.exe is installed)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build_dir="$(realpath -m "${1:?usage: $0 <build-dir>}")"
exe="$build_dir/bin/pellora-cli.exe"
setup="$build_dir/Pellora-Setup.exe"

. "$here/../lib/sim.sh"
[ -f "$exe" ] || fail "no program at $exe"
[ -f "$setup" ] || fail "no installer at $setup (installer/make-installer $build_dir makes it)"

# shellcheck source=tests/windows/wine-env.sh
. "$here/wine-env.sh"
wine_setup
at_exit wine_teardown
# One wineserver for the whole run: a new one boots the prefix again, and its service manager
# would then start the automatic service by itself, before the test asks.
wineserver -p

cli() {
    wine_run 90 "$exe" "$@" </dev/null >"$work/out" 2>"$work/err"
}
step() {
    local expected="$1"
    shift
    local rc=0
    cli "$@" || rc=$?
    tr -d '\r' <"$work/out" >"$work/out.txt"
    [ "$rc" = "$expected" ] || fail "'$*' exited $rc, not $expected: $(cat "$work/out" "$work/err")"
}
service_state() {
    step 0 service status
    sed -n 's/^Service Pellora: \([a-z ]*[a-z]\).*/\1/p' "$work/out.txt"
}
wait_state() {
    local want="$1" _
    for _ in $(seq 120); do
        [ "$(service_state)" = "$want" ] && return 0
        sleep 0.5
    done
    fail "the service did not become $want: $(cat "$work/out.txt")"
}

pin=73519  # above every port number, so that no address in a log can contain it
sim_start "$root/tools/device-sim/pellora-device-sim" --host 127.0.0.1 --port 0 --admin-port 0 \
    --box "scans:$pin:PERSONAL" --log-level WARNING

rc=0
cli service run || rc=$?
[ "$rc" = 2 ] && grep -q "service manager starts" "$work/err" ||
    fail "'service run' from a prompt exited $rc: $(cat "$work/err")"

step 0 service install
grep -q "Installed the service Pellora: it starts with Windows, as LocalService" "$work/out.txt" ||
    fail "install said: $(cat "$work/out.txt")"
[ "$(service_state)" = stopped ] && grep -qx "Last exit status: never started" "$work/out.txt" ||
    fail "a new service: $(cat "$work/out.txt")"
quoted="\"$(wine_path "$exe")\""
grep -qxF "Command: $quoted --config-dir C:\\ProgramData\\Pellora service run" "$work/out.txt" &&
    grep -qxF 'Account: NT AUTHORITY\LocalService' "$work/out.txt" &&
    grep -qxF 'Starts: with Windows' "$work/out.txt" || fail "status: $(cat "$work/out.txt")"
# Installing again updates the one service.
step 0 service install
grep -q "^Updated the service Pellora" "$work/out.txt" || fail "a second install: $(cat "$work/out.txt")"

service_dir="$WINEPREFIX/drive_c/ProgramData/Pellora"
config="$service_dir/Pellora_config.toml"
[ -f "$config" ] || fail "install left no configuration in $service_dir"
# Started before it is set up, it stops by itself with the watch's usage status and says why
# in its log.
rc=0
wine_run 60 net start Pellora >"$work/start.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "net start exited $rc: $(cat "$work/start.out")"
wait_state stopped
grep -qx "Last exit status: 2" "$work/out.txt" && grep -q "The service stops: " "$service_dir/pellora.log" ||
    fail "a service without a device: $(cat "$work/out.txt" "$service_dir/pellora.log")"

mkdir "$work/scans"
at='C:\ProgramData\Pellora'
for setting in "connection.last_ip=$sim_device" connection.last_box_name=scans \
    "settings.download_folder=$(wine_path "$work/scans")" settings.enable_scan_notification_server=false; do
    step 0 --config-dir "$at" config set "${setting%%=*}" "${setting#*=}"
done
rc=0
printf '%s\n' "$pin" | wine_run 60 "$exe" --config-dir "$at" pin set >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 0 ] || fail "pin set exited $rc: $(cat "$work/out" "$work/err")"
python3 - "$config" "$pin" <<'PY' || fail "the service's configuration: $(cat "$config")"
import sys, tomllib
c = tomllib.load(open(sys.argv[1], "rb"))
assert c["config"]["pin_storage_method"] == "config", c["config"]
assert c["connection"]["pin"] and sys.argv[2] not in c["connection"]["pin"], c["connection"]
PY

curl -sf -X POST "$sim_admin/scan" -H 'Content-Type: application/json' \
    --data '{"box": "scans", "fileName": "served.pdf", "content_base64": "JVBERi0xLjQKc2VydmljZQo="}' \
    >/dev/null || fail "the simulator did not take the document"
rc=0
wine_run 60 net start Pellora >"$work/start.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "net start exited $rc: $(cat "$work/start.out")"
for _ in $(seq 120); do [ -s "$work/scans/served.pdf" ] && break; sleep 0.5; done
[ "$(base64 -w0 "$work/scans/served.pdf" 2>/dev/null)" = "JVBERi0xLjQKc2VydmljZQo=" ] ||
    fail "the service downloaded nothing: $(ls "$work/scans"; cat "$service_dir/pellora.log")"
[ "$(service_state)" = running ] && grep -q '^Service Pellora: running (process [0-9]*)$' "$work/out.txt" ||
    fail "status of the running service: $(cat "$work/out.txt")"
grep -q "Running as the Windows service Pellora" "$service_dir/pellora.log" ||
    fail "the service's log: $(cat "$service_dir/pellora.log")"

rc=0
wine_run 90 net stop Pellora >"$work/stop.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "net stop exited $rc: $(cat "$work/stop.out")"
wait_state stopped
grep -qx "Last exit status: 0" "$work/out.txt" || fail "status after the stop: $(cat "$work/out.txt")"

step 0 service uninstall
grep -q "^Removed the service Pellora" "$work/out.txt" || fail "uninstall said: $(cat "$work/out.txt")"
step 1 service status
grep -qx "The service Pellora is not installed." "$work/out.txt" ||
    fail "status after the uninstall: $(cat "$work/out.txt")"
rc=0
wine_run 60 sc query Pellora >"$work/sc.out" 2>&1 || rc=$?
[ "$rc" != 0 ] || fail "the service manager still knows it: $(cat "$work/sc.out")"
step 0 service uninstall
grep -q "was not installed" "$work/out.txt" || fail "a second uninstall: $(cat "$work/out.txt")"
[ -f "$config" ] || fail "uninstall removed the service's configuration"

# A named user's service: that user's configuration and credential store (no folder of its
# own), the password asked for on standard input; an unknown account is refused.
user="$(wine_run 30 cmd /c echo %USERNAME% | tr -d '\r')"
password="pw-$RANDOM-$RANDOM-secret"
rc=0
printf '%s\n' "$password" | wine_run 60 "$exe" service install --user "$user" >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 0 ] || fail "install --user $user exited $rc: $(cat "$work/out" "$work/err")"
[ "$(service_state)" = stopped ] && grep -qxF "Account: .\\$user" "$work/out.txt" &&
    grep -qxF "Command: $quoted service run" "$work/out.txt" ||
    fail "status of the user's service: $(cat "$work/out.txt")"
step 0 service uninstall
rc=0
printf 'x\n' | wine_run 60 "$exe" service install --user no-such-account >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 1 ] && grep -q 'no-such-account is not known' "$work/err" ||
    fail "install for an unknown account exited $rc: $(cat "$work/err")"

# The installer: the service only with /SERVICE=1, for the installed program, whose path has a
# blank; the uninstaller removes it (it returns before it has finished: waited for here).
installed="$WINEPREFIX/drive_c/Program Files/Pellora"
for choice in 0 1; do
    rc=0
    wine_run 120 "$setup" /S "/SERVICE=$choice" >"$work/setup.out" 2>&1 || rc=$?
    [ "$rc" = 0 ] && [ -f "$installed/pellora-cli.exe" ] ||
        fail "the installer with /SERVICE=$choice exited $rc: $(cat "$work/setup.out")"
    rc=0
    wine_run 60 "$installed/pellora-cli.exe" service status </dev/null >"$work/out" 2>&1 || rc=$?
    tr -d '\r' <"$work/out" >"$work/out.txt"
    if [ "$choice" = 0 ]; then
        [ "$rc" = 1 ] || fail "an install without /SERVICE=1 installed the service: $(cat "$work/out.txt")"
        continue
    fi
    [ "$rc" = 0 ] && grep -qxF 'Command: "C:\Program Files\Pellora\pellora-cli.exe" --config-dir C:\ProgramData\Pellora service run' \
        "$work/out.txt" || fail "the installer's service: $rc $(cat "$work/out.txt")"
done
# Installing again over a running service (set up above: its folder stays) stops it for the
# copy and starts it again.
rc=0
wine_run 60 net start Pellora >"$work/start.out" 2>&1 || rc=$?
[ "$rc" = 0 ] && [ "$(service_state)" = running ] || fail "the installed service did not start: $(cat "$work/start.out" "$work/out.txt")"
before="$(grep -o 'process [0-9]*' "$work/out.txt")"
rc=0
wine_run 120 "$setup" /S >"$work/setup.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "installing over the running service exited $rc: $(cat "$work/setup.out")"
[ "$(service_state)" = running ] && [ "$(grep -o 'process [0-9]*' "$work/out.txt")" != "$before" ] ||
    fail "the service was not started again after the copy ($before before): $(cat "$work/out.txt")"
wine_run 120 "$installed/uninstall.exe" /S >"$work/unsetup.out" 2>&1 || fail "the uninstaller failed"
for _ in $(seq 120); do [ -e "$installed/uninstall.exe" ] || break; sleep 0.5; done
[ ! -e "$installed/uninstall.exe" ] || fail "the uninstaller did not finish"
rc=0
wine_run 60 sc query Pellora >"$work/sc.out" 2>&1 || rc=$?
[ "$rc" != 0 ] || fail "the uninstaller left the service: $(cat "$work/sc.out")"
# The registry as the ended wineserver wrote it: neither secret in the clear.
timeout -k 5 20 wineserver -k || true
grep -rqF -e "$pin" -e "$password" "$WINEPREFIX" && fail "a secret was written in the clear into the prefix"
echo PASS
