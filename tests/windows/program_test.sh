#!/usr/bin/env bash
# The cross-built pellora.exe under Wine: the first start writes its configuration in the
# per-user folder; a start configured to check at start-up downloads a PIN box's documents
# from the device simulator byte for byte; a second start shows the "Info" box and exits while
# the first runs on.
#
#   tests/windows/program_test.sh <build-dir> [--screenshot FILE]
#
# <build-dir>/bin/pellora.exe is tested. --screenshot saves the main window, as it looks after
# the download, to FILE (PNG). Runs itself under xvfb-run when no display is set.
set -euo pipefail

usage() {
    echo "usage: $0 <build-dir> [--screenshot FILE]" >&2
    exit 2
}

build_dir=""
screenshot=""
while [ $# -gt 0 ]; do
    case "$1" in
    --screenshot)
        [ $# -ge 2 ] || usage
        screenshot="$(realpath -m "$2")"
        shift 2
        ;;
    -*) usage ;;
    *)
        [ -z "$build_dir" ] || usage
        build_dir="$1"
        shift
        ;;
    esac
done
[ -n "$build_dir" ] || usage

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
exe="$(realpath -m "$build_dir/bin/pellora.exe")"

if [ -z "${DISPLAY:-}" ]; then
    command -v xvfb-run >/dev/null || { echo "FAIL: no DISPLAY and no xvfb-run" >&2; exit 1; }
    args=("$build_dir")
    [ -z "$screenshot" ] || args+=(--screenshot "$screenshot")
    exec timeout -k 10 300 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "${args[@]}"
fi
. "$here/../lib/sim.sh"

for tool in wine wineserver xdotool python3 openssl curl cmp; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -z "$screenshot" ] || command -v import >/dev/null || fail "import (ImageMagick) is not installed"
[ -f "$exe" ] || fail "no program at $exe"
# The manifest in its resources declares per-monitor DPI awareness: Windows lays the window out
# at each display's scale instead of stretching a 96 DPI drawing.
grep -aq '<dpiAwareness [^>]*>PerMonitorV2' "$exe" || fail "the manifest declares no per-monitor DPI awareness"
# A configuration beside the executable would take precedence over the per-user one.
[ ! -e "$(dirname "$exe")/Pellora_config.toml" ] ||
    fail "$(dirname "$exe")/Pellora_config.toml exists; this test needs the per-user configuration"

# shellcheck source=tests/windows/wine-env.sh
. "$here/wine-env.sh"

t0=$(date +%s)
step() { echo "[$(($(date +%s) - t0))s] $*"; }

step "Wine prefix"
wine_setup

procs=()
at_exit wine_teardown
at_exit 'for p in "${procs[@]}"; do kill "$p" 2>/dev/null || true; done'

data_dir="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Local/Pellora"
config="$data_dir/Pellora_config.toml"
log_file="$data_dir/pellora.log"

show_and_fail() {
    echo "FAIL: $*" >&2
    for f in "$log_file" "$work"/*.out "$work/sim.log"; do
        [ -s "$f" ] || continue
        echo "----- $f" >&2
        tail -n 200 "$f" >&2
    done
    exit 1
}

# Polls COMMAND every 0.2 s for at most SECONDS; false when it never succeeded.
wait_for() {
    local seconds="$1"
    shift
    local end=$(($(date +%s) + seconds))
    until "$@"; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.2
    done
}

running() { kill -0 "$1" 2>/dev/null; }
stopped() { ! kill -0 "$1" 2>/dev/null; }

# --- the device -------------------------------------------------------------------------------
step "device simulator"
box="scans" pin="4711"
sim_start "$root/tools/device-sim/pellora-device-sim" --host 127.0.0.1 --port 0 --admin-port 0 \
    --box "$box:$pin:PERSONAL" --log-level WARNING
device="$sim_device"
admin="$sim_admin"

# What each document tests: bytes over many chunks, every byte value (CR, LF and ^Z included,
# so a text-mode write shows), a name outside ASCII.
mkdir "$work/expected"
head -c 300000 /dev/urandom >"$work/expected/scan-0001.pdf"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 4 + b"\r\n\n\r\x1a")' \
    >"$work/expected/all-bytes.bin"
printf '%%PDF-1.4\r\nReceipt\r\n' >"$work/expected/Quittung März.pdf"
names=("scan-0001.pdf" "all-bytes.bin" "Quittung März.pdf")
for name in "${names[@]}"; do
    python3 - "$box" "$name" "$work/expected/$name" >"$work/scan.json" <<'PY'
import base64, json, sys
box, name, path = sys.argv[1:]
with open(path, "rb") as f:
    data = f.read()
print(json.dumps({"box": box, "fileName": name, "content_base64": base64.b64encode(data).decode()}))
PY
    curl -sf --max-time 10 -X POST "$admin/scan" --data-binary @"$work/scan.json" >/dev/null ||
        show_and_fail "the simulator did not take $name"
done

# --- 1. first start -----------------------------------------------------------------------------
step "first start writes its configuration"
[ ! -e "$data_dir" ] || fail "$data_dir exists in a fresh prefix"
wine_run 60 "$exe" >"$work/first-start.out" 2>&1 &
first_start=$!
procs+=("$first_start")
wait_for 30 test -s "$config" || show_and_fail "no configuration at $config after the first start"
window="$(timeout 30 xdotool search --sync --onlyvisible --name '^Pellora$' | head -n 1)" ||
    show_and_fail "the first start showed no main window"
for table in connection config client settings; do
    grep -qx "\[$table\]" "$config" || show_and_fail "the written configuration has no [$table]"
done
grep -Eq '^client_id = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"$' \
    "$config" || show_and_fail "the written configuration has no client_id: $(cat "$config")"
# Closing the window ends the program: no tray icon and no automatic download by default.
timeout 10 xdotool windowfocus --sync "$window" key --clearmodifiers alt+F4
wait_for 15 stopped "$first_start" || show_and_fail "the program did not end after Alt+F4"
rc=0
wait "$first_start" || rc=$?
[ "$rc" -eq 0 ] || show_and_fail "the first start exited with status $rc"

# --- 2. a check at start-up downloads the box ---------------------------------------------------
step "check at start-up"
# The PIN in the file, encrypted as the program does it: AES-256-CBC, key = SHA-256 of the
# machine's MachineGuid, Base64 of IV followed by the cipher text.
guid="$(wine_run 20 reg query 'HKLM\SOFTWARE\Microsoft\Cryptography' /v MachineGuid |
    tr -d '\r' | awk '$1 == "MachineGuid" { print $3 }')"
[ -n "$guid" ] || fail "no MachineGuid in the Wine prefix"
key_hex="$(printf '%s' "$guid" | openssl dgst -sha256 -hex | awk '{ print $NF }')"
iv_hex="$(openssl rand -hex 16)"
pin_text="$({
    python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$iv_hex"
    printf '%s' "$pin" | openssl enc -aes-256-cbc -K "$key_hex" -iv "$iv_hex"
} | base64 -w0)"
[ "${#pin_text}" -eq 44 ] || fail "PIN cipher text of ${#pin_text} characters"

download_dir="$work/Scans für Test"
mkdir "$download_dir"
toml_text() {
    local s="${1//\\/\\\\}"
    printf '"%s"' "${s//\"/\\\"}"
}
# Changes one key of one table in the file the program wrote, as a user editing it would.
set_key() {
    local section="$1" key="$2"
    VALUE="$3" awk -v section="[$section]" -v key="$key" '
        /^\[/ { current = $0 }
        current == section && index($0, key " = ") == 1 { print key " = " ENVIRON["VALUE"]; n++; next }
        { print }
        END { exit n == 1 ? 0 : 1 }' "$config" >"$config.new" ||
        fail "no key $key in [$section] of $config"
    mv "$config.new" "$config"
}
set_key connection last_ip "$(toml_text "$device")"
set_key connection last_box_name "$(toml_text "$box")"
set_key connection pin "$(toml_text "$pin_text")"
set_key config pin_storage_method '"config"'
set_key settings download_folder "$(toml_text "$(wine_path "$download_dir")")"
set_key settings download_on_startup true
# Explorer would open a window of its own over the test.
set_key settings open_download_folder_on_complete false

wine_run 180 "$exe" >"$work/program.out" 2>&1 &
first=$!
procs+=("$first")
done_line="Scan document download complete: ${#names[@]} document(s)"
errors=' - (ERROR|CRITICAL) - '
ended() {
    grep -qF "$done_line" "$log_file" 2>/dev/null || grep -Eq "$errors" "$log_file" 2>/dev/null ||
        stopped "$first"
}
wait_for 60 ended || show_and_fail "no complete download within 60 s"
running "$first" || show_and_fail "the program ended during the download"
! grep -Eq "$errors" "$log_file" || show_and_fail "the program logged an error during the check"

actual="$(cd "$download_dir" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)"
wanted="$(printf '%s\n' "${names[@]}" | LC_ALL=C sort)"
[ "$actual" = "$wanted" ] ||
    show_and_fail "the download folder holds:"$'\n'"$actual"$'\n'"instead of:"$'\n'"$wanted"
for name in "${names[@]}"; do
    cmp "$work/expected/$name" "$download_dir/$name" ||
        show_and_fail "$name differs from the document in the box"
done
step "downloaded ${#names[@]} files byte for byte"

# The first connection trusted the device's key on first use, as a user's first check does: the
# known-devices file names exactly the simulator's key, for the address as typed.
sim_key="sha256//$(openssl x509 -in "$sim_cert" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64 -w0)"
grep -qxF "$device $sim_key" "$data_dir/known_devices" 2>/dev/null ||
    show_and_fail "known_devices does not hold '$device $sim_key': $(cat "$data_dir/known_devices" 2>&1)"

if [ -n "$screenshot" ]; then
    window="$(timeout 10 xdotool search --onlyvisible --name '^Pellora$' | head -n 1)" ||
        fail "no main window to photograph"
    # The toast of the finished batch sits on the window for a few seconds.
    sleep 5
    mkdir -p "$(dirname "$screenshot")"
    timeout 20 import -window "$window" "$screenshot" || fail "import could not take the screenshot"
    step "screenshot: $screenshot ($(timeout 10 xdotool getwindowgeometry "$window" | awk '/Geometry/ { print $2 }'))"
fi

# --- 3. a second start --------------------------------------------------------------------------
step "second start"
wine_run 60 "$exe" >"$work/second.out" 2>&1 &
second=$!
procs+=("$second")
info="$(timeout 30 xdotool search --sync --onlyvisible --name '^Info$' | head -n 1)" ||
    show_and_fail "the second start showed no Info box"
running "$second" || show_and_fail "the second start ended before its Info box was answered"
# The box's default button is OK.
timeout 10 xdotool windowfocus --sync "$info" key --clearmodifiers Return
wait_for 15 stopped "$second" || show_and_fail "the second start did not end after OK"
rc=0
wait "$second" || rc=$?
[ "$rc" -eq 0 ] || show_and_fail "the second start exited with status $rc"
running "$first" || show_and_fail "the first instance ended with the second"
timeout 10 xdotool search --onlyvisible --name '^Pellora$' >/dev/null ||
    show_and_fail "the first instance's window is gone"

step "PASS"
