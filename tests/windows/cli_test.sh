#!/usr/bin/env bash
# The cross-built pellora-cli.exe under Wine: --version, a usage error's exit status, and a
# check that downloads a PIN box's document from the device simulator byte for byte, the PIN
# from the environment, the result as JSON.
#
#   tests/windows/cli_test.sh <build-dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
exe="$(realpath -m "${1:?usage: $0 <build-dir>}/bin/pellora-cli.exe")"

. "$here/../lib/sim.sh"
[ -f "$exe" ] || fail "no program at $exe"

# shellcheck source=tests/windows/wine-env.sh
. "$here/wine-env.sh"
wine_setup

at_exit wine_teardown

out="$(wine_run 60 "$exe" --version | tr -d '\r')" || fail "--version failed"
[ "$out" = "pellora-cli 0.0.1" ] || fail "--version printed '$out'"
rc=0
wine_run 60 "$exe" check --no-such-option >/dev/null 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "an unknown option exited $rc, not 2"

pin=73519  # above every port number, so that no address in a log can contain it
sim_start "$root/tools/device-sim/pellora-device-sim" --host 127.0.0.1 --port 0 --admin-port 0 \
    --box "scans:$pin:PERSONAL" --log-level WARNING
device="$sim_device"
admin="$sim_admin"

# Every byte value, so that a text-mode write would show.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 64 + b"\r\n\n\r\x1a")' \
    >"$work/all-bytes.bin"
python3 - "$work/all-bytes.bin" >"$work/scan.json" <<'PY'
import base64, json, sys
data = open(sys.argv[1], "rb").read()
print(json.dumps({"box": "scans", "fileName": "all-bytes.bin",
                  "content_base64": base64.b64encode(data).decode()}))
PY
curl -sf -X POST "$admin/scan" --data-binary @"$work/scan.json" >/dev/null ||
    fail "the simulator did not take the document"

mkdir "$work/scans"
rc=0
PELLORA_PIN=$pin wine_run 120 "$exe" check --device "$device" --box scans \
    --folder "$(wine_path "$work/scans")" --json >"$work/check.out" 2>"$work/check.err" || rc=$?
[ "$rc" = 0 ] || { cat "$work/check.out" "$work/check.err" >&2; fail "check exited $rc"; }
cmp "$work/all-bytes.bin" "$work/scans/all-bytes.bin" || fail "the document differs"
tr -d '\r' <"$work/check.out" | python3 -c '
import json, sys
r = json.load(sys.stdin)
assert [s["name"] for s in r["saved"]] == ["all-bytes.bin"] and not r["failed"], r' ||
    fail "the JSON result: $(cat "$work/check.out")"
# The check wrote the download history (SQLite built for Windows); the history command reads it.
rc=0
wine_run 60 "$exe" history --json >"$work/history.out" 2>"$work/history.err" || rc=$?
[ "$rc" = 0 ] || { cat "$work/history.out" "$work/history.err" >&2; fail "history exited $rc"; }
expected_sha=$(sha256sum "$work/all-bytes.bin" | cut -d' ' -f1)
tr -d '\r' <"$work/history.out" | python3 -c '
import json, sys
h = json.load(sys.stdin)
assert len(h) == 1, h
e = h[0]
assert (e["name"], e["outcome"], e["box"], e["trigger"]) == ("all-bytes.bin", "saved", "scans", "command"), e
assert e["size"] == int(sys.argv[2]) and e["sha256"] == sys.argv[1], e
assert e["paths"][0].endswith("all-bytes.bin"), e' "$expected_sha" "$(stat -c %s "$work/all-bytes.bin")" ||
    fail "the history: $(cat "$work/history.out")"
# Arguments beyond the ANSI code page arrive whole: a folder with an umlaut and Hangul takes
# the next document, and the configuration keeps such a folder as it was typed.
curl -sf -X POST "$admin/scan" -H 'Content-Type: application/json' \
    --data '{"box": "scans", "fileName": "second.pdf", "content_base64": "JVBERi0xLjQK"}' \
    >/dev/null || fail "the simulator did not take the second document"
wide="$work/März 새 폴더"
mkdir "$wide"
rc=0
PELLORA_PIN=$pin wine_run 120 "$exe" check --device "$device" --box scans \
    --folder "$(wine_path "$wide")" >"$work/wide.out" 2>"$work/wide.err" || rc=$?
[ "$rc" = 0 ] || { cat "$work/wide.out" "$work/wide.err" >&2; fail "check into '$wide' exited $rc"; }
[ -f "$wide/second.pdf" ] || fail "nothing arrived in '$wide': $(ls -R "$work")"
rc=0
wine_run 60 "$exe" config set settings.download_folder "$(wine_path "$wide")" \
    >"$work/set.out" 2>"$work/set.err" || rc=$?
[ "$rc" = 0 ] || { cat "$work/set.out" "$work/set.err" >&2; fail "config set exited $rc"; }
got="$(wine_run 60 "$exe" config get settings.download_folder | tr -d '\r')"
[ "$got" = "$(wine_path "$wide")" ] || fail "config get printed '$got'"
# On a console (a pseudo-terminal that Wine's console sits on) the same text shows as text, not
# as its UTF-8 bytes read in another code page.
timeout -k 5 60 script -qfc "wine '$exe' config get settings.download_folder" /dev/null >"$work/console.out" ||
    fail "config get on a console failed"
shown="$(sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g' "$work/console.out" | tr -d '\r')"
[ "$shown" = "$(wine_path "$wide")" ] || fail "the console showed '$shown'"
grep -rqF "$pin" "$WINEPREFIX/drive_c/users" && fail "the PIN was written into the prefix"
echo PASS
