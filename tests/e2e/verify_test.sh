#!/usr/bin/env bash
# `pellora-cli verify` against what a real check saved: the documents, an unpacked archive's
# files, a copy_to action's copies and WebDAV uploads on Apache (mod_dav over HTTPS), each
# then changed or removed in its own way and reported so, with the exit status.
#   tests/e2e/verify_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
if [ -z "${PELLORA_KEYRING_INNER:-}" ]; then
    exec "$(dirname "$0")/with-keyring" "$0" "$@"
fi
here="$(cd "$(dirname "$0")" && pwd)"
cli="$1"
sim_exe="$2"
. "$here/../lib/sim.sh"
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME/.pellora" "$work/scans" "$work/consume"
unset DISPLAY PELLORA_PIN
sim_start "$sim_exe" --box demo::PERSONAL
run() { timeout 120 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }
scan() { curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"demo\",\"fileName\":\"$1\",\"content_base64\":\"$2\",\"notify\":false}" >/dev/null; }
# The last JSON result: a python expression over `r`.
check_json() { python3 -c "import json,sys; r=json.load(open('$work/out')); sys.exit(0 if ($1) else 1)"; }
# The problems of the last JSON result as "state target name-of-the-place", sorted.
problems() {
    python3 -c "
import json, os, sys
r = json.load(open('$work/out'))
print('\n'.join(sorted(p['state'] + ' ' + p['target'] + ' ' + os.path.basename(p['place']) for p in r['problems'])))"
}

dav_line=$("$here/webdav-server" start "$work/dav" scanner "dav pass") || fail "the WebDAV server did not start"
at_exit "'$here/webdav-server' stop '$work/dav' >/dev/null 2>&1"
dav_url=$(sed -n 's/.*url=\([^ ]*\).*/\1/p' <<<"$dav_line")
dav_root=$(sed -n 's/.*root=\([^ ]*\).*/\1/p' <<<"$dav_line")
cat >"$HOME/.pellora/Pellora_config.toml" <<TOML
[connection]
last_ip = "$sim_device"
last_box_name = "demo"
[config]
delay_between_files_seconds = 0
[settings]
download_folder = "$work/scans"

[[after_download]]
action = "copy_to"
folder = "$work/consume"

[[after_download]]
action = "webdav"
url = "${dav_url}scans"
username = "scanner"
trust_on_first_use = true
TOML
printf 'dav pass\n' | timeout 30 "$cli" handoff secret 2 >/dev/null 2>&1 || fail "handoff secret"
curl -s -f -X POST "$sim_admin/scan" -d '{"box":"demo","fileName":"a.pdf","size":300000,"notify":false}' >/dev/null ||
    fail "the simulator took no document"
scan b.pdf "$(printf '%%PDF-1.4 b' | base64 -w0)"
scan pages.zip "$(python3 -c '
import base64, io, zipfile
b = io.BytesIO()
with zipfile.ZipFile(b, "w") as z:
    z.writestr("p1.jpg", "one")
    z.writestr("p2.jpg", "two")
print(base64.b64encode(b.getvalue()).decode())')"
[ "$(run check --json)" = 0 ] || fail "the check: $(cat "$work/out") $(cat "$work/err")"

case_name="everything as it arrived"
[ "$(run verify --json)" = 0 ] &&
    check_json 'r["documents"] == 3 and r["intact"] == 6 and r["present"] == 6 and r["missing"] == 0 and
        r["changed"] == 0 and r["not_checked"] == 0 and r["problems"] == []' ||
    fail "exit or result: $(cat "$work/out") $(cat "$work/err")"
[ "$(run verify)" = 0 ] && [ ! -s "$work/out" ] &&
    grep -q "^Verified 3 saved documents: 6 intact, 0 missing, 0 changed, 0 not checked, 6 present only.$" "$work/err" &&
    grep -q "only their presence was checked" "$work/err" ||
    fail "the text: $(cat "$work/out") $(cat "$work/err")"

case_name="changed, removed, replaced on the server"
# The same size, one byte other; a copy gone; an unpacked file gone; an upload rewritten.
python3 - "$work/scans/a.pdf" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
b[1000] ^= 1
open(p, "wb").write(bytes(b))
PY
rm -f "$work/consume/b.pdf" "$work/scans/pages/p2.jpg"
printf 'longer than it was' >"$dav_root/scans/b.pdf"
rm -f "$dav_root/scans/p1.jpg"
[ "$(run verify --json)" = 1 ] || fail "exit status: $(cat "$work/out") $(cat "$work/err")"
want="changed document a.pdf
changed upload b.pdf
missing archive_file p2.jpg
missing copy b.pdf
missing upload p1.jpg"
[ "$(problems)" = "$want" ] || fail "the problems: $(problems)"
check_json '[p for p in r["problems"] if p["target"] == "document"][0]["actual_size"] == 300000' ||
    fail "the changed document's sizes: $(cat "$work/out")"
[ "$(run verify)" = 1 ] && [ "$(wc -l <"$work/out")" = 5 ] &&
    grep -q "^changed  saved  $work/scans/a.pdf  (a.pdf of .*): its SHA-256 is not the one that arrived$" "$work/out" &&
    grep -q "^changed  upload  ${dav_url}scans/b.pdf  (b.pdf of .*): the server holds 18 bytes, 10 arrived$" "$work/out" &&
    grep -q "^Verified 3 saved documents: 3 intact, 3 missing, 2 changed, 0 not checked, 4 present only.$" "$work/err" ||
    fail "the text: $(cat "$work/out") $(cat "$work/err")"

case_name="an upload whose password is gone"
timeout 30 "$cli" forget --yes >/dev/null 2>&1 </dev/null || fail "forget"
[ "$(run verify --json)" = 1 ] &&
    check_json 'r["not_checked"] >= 1 and all("no password" in p["reason"] for p in r["problems"] if p["state"] == "not_checked")' ||
    fail "$(cat "$work/out") $(cat "$work/err")"
grep -rqF "dav pass" "$HOME/.pellora" "$work/out" "$work/err" && fail "the password was written out"

case_name="--since"
[ "$(run verify --since 2999-01-01 --json)" = 0 ] && check_json 'r["documents"] == 0' ||
    fail "a day after everything: $(cat "$work/out") $(cat "$work/err")"
[ "$(run verify --since yesterday)" = 2 ] && grep -q "YYYY-MM-DD" "$work/err" ||
    fail "a wrong day: $(cat "$work/err")"

[ "$failed" = 0 ] && echo PASS
exit "$failed"
