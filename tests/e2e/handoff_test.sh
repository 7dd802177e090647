#!/usr/bin/env bash
# The after-download actions through pellora-cli against real peers: a command (exit codes, a
# time-out with a child that ignores SIGTERM, a name with blanks and Hangul, replaces_file), a
# consume folder (copy with a name clash, move), WebDAV on Apache with mod_dav over HTTPS with
# a self-signed certificate trusted on first use, the paperless-ngx upload API's stand-in, OCR
# with ocrmypdf; a failure kept in the history and tried again by `handoff retry`.
#   tests/e2e/handoff_test.sh PELLORA_CLI SIMULATOR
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
mkdir -p "$HOME/.pellora"
unset DISPLAY PELLORA_PIN
conf="$HOME/.pellora/Pellora_config.toml"
sim_start "$sim_exe" --box demo::PERSONAL
run() { timeout 120 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }
scan() { curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"demo\",\"fileName\":\"$1\",\"content\":\"$2\",\"notify\":false}" >/dev/null; }
# The configuration with the actions given as TOML on standard input.
configure() {
    {
        printf '[connection]\nlast_ip = "%s"\nlast_box_name = "demo"\n' "$sim_device"
        printf '[config]\ndelay_between_files_seconds = 0\n'
        printf '[settings]\ndownload_folder = "%s"\nhandoff_attempts = 3\n\n' "$work/scans"
        cat
    } >"$conf"
}
# The JSON result of the last check: python expression over `r` on standard input.
check_json() { python3 -c "import json,sys; r=json.load(open('$work/out')); sys.exit(0 if ($1) else 1)"; }
mkdir -p "$work/scans" "$work/consume"

case_name="command, copy and move"
printf 'already here' >"$work/consume/스캔 문서 1.pdf"
configure <<TOML
[[after_download]]
action = "command"
command = ["sh", "-c", "printf '%s|%s|%s' \"\$1\" \"\$2\" \"\$3\" > \"\$4\"", "sh", "{name}", "{box}", "{folder}", "$work/args.txt"]

[[after_download]]
action = "command"
command = ["sh", "-c", "tr a-z A-Z < \"\$1\" > \"\$2\"", "sh", "{path}", "{output}"]
replaces_file = true

[[after_download]]
action = "copy_to"
folder = "$work/consume"

[[after_download]]
action = "command"
name = "fails"
command = ["sh", "-c", "echo first >&2; echo 'disk full' >&2; exit 3"]

[[after_download]]
action = "move_to"
folder = "$work/archive"
TOML
mkdir -p "$work/archive"
[ "$(run config show)" = 0 ] && grep -q '^action = "move_to"' "$work/out" &&
    [ "$(run handoff list)" = 0 ] && grep -q '^4. fails$' "$work/out" ||
    fail "config show / handoff list: $(cat "$work/out") $(cat "$work/err")"
scan "스캔 문서 1.pdf" "hello scan"
[ "$(run check --json)" = 1 ] || fail "a failing action did not make the check exit 1: $(cat "$work/err")"
[ "$(cat "$work/args.txt" 2>/dev/null)" = "스캔 문서 1.pdf|demo|$work/scans" ] ||
    fail "the command's arguments: $(cat "$work/args.txt" 2>/dev/null)"
[ "$(cat "$work/consume/스캔 문서 1 (1).pdf" 2>/dev/null)" = "HELLO SCAN" ] &&
    [ "$(cat "$work/consume/스캔 문서 1.pdf")" = "already here" ] ||
    fail "the consume folder: $(ls -A "$work/consume")"
ls -A "$work/consume" | grep -q '^\.' && fail "a temporary file was left in the consume folder"
[ "$(cat "$work/archive/스캔 문서 1.pdf" 2>/dev/null)" = "HELLO SCAN" ] && [ ! -e "$work/scans/스캔 문서 1.pdf" ] ||
    fail "move_to: $(ls -A "$work/archive" "$work/scans")"
check_json '[h["outcome"] for h in r["handoffs"]] == ["done", "done", "done", "failed", "done"] and
    r["handoffs"][3]["text"] == "exit status 3: disk full"' || fail "the result: $(cat "$work/out")"
[ "$(run history --json)" = 0 ] && python3 - "$work/out" "$work/archive" <<'PY' || fail "the history: $(cat "$work/out")"
import json, os, sys
e = json.load(open(sys.argv[1]))[0]
assert e["paths"] == [os.path.join(sys.argv[2], "스캔 문서 1.pdf")], e["paths"]
assert [(h["outcome"], h["attempts"]) for h in e["handoffs"]] == [("done", 1)] * 3 + [("failed", 1), ("done", 1)], e
PY

case_name="a command past its time limit"
configure <<TOML
[[after_download]]
action = "command"
timeout_seconds = 1
command = ["sh", "-c", "trap '' TERM; (trap '' TERM; sleep 30; echo late > '$work/late.txt') & sleep 30"]
TOML
scan slow.pdf "slow"
start=$SECONDS
[ "$(run check --json)" = 1 ] || fail "exit status: $(cat "$work/err")"
[ $((SECONDS - start)) -lt 15 ] || fail "the check took $((SECONDS - start)) s"
check_json 'r["handoffs"][0]["text"] == "ended after 1 seconds without finishing"' ||
    fail "the result: $(cat "$work/out")"
[ -f "$work/scans/slow.pdf" ] || fail "the document was not kept"
sleep 1
pgrep -f "echo late > '$work/late.txt'" >/dev/null && fail "the command's child outlived it"

case_name="WebDAV over HTTPS, trusted on first use"
dav_line=$("$here/webdav-server" start "$work/dav" scanner "s3cret pass") || fail "the WebDAV server did not start"
at_exit "'$here/webdav-server' stop '$work/dav' >/dev/null 2>&1"
dav_url=$(sed -n 's/.*url=\([^ ]*\).*/\1/p' <<<"$dav_line")
dav_root=$(sed -n 's/.*root=\([^ ]*\).*/\1/p' <<<"$dav_line")
configure <<TOML
[[after_download]]
action = "webdav"
url = "${dav_url}scans/2026"
username = "scanner"
trust_on_first_use = true
TOML
printf 'wrong\n' | timeout 30 "$cli" handoff secret 1 >/dev/null 2>&1 || fail "handoff secret"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 40)' >"$work/dav-doc.bin"
curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"demo\",\"fileName\":\"dav doc.bin\",\"content_base64\":\"$(base64 -w0 "$work/dav-doc.bin")\",\"notify\":false}" >/dev/null
[ "$(run check --json)" = 1 ] && check_json '"refused the user name or password" in r["handoffs"][0]["text"]' ||
    fail "a wrong password: $(cat "$work/out") $(cat "$work/err")"
printf 's3cret pass\n' | timeout 30 "$cli" handoff secret 1 >/dev/null 2>&1 || fail "handoff secret"
[ "$(run handoff retry --json)" = 0 ] && check_json '[h["outcome"] for h in r] == ["done"]' ||
    fail "the retry: $(cat "$work/out") $(cat "$work/err")"
cmp -s "$work/dav-doc.bin" "$dav_root/scans/2026/dav doc.bin" || fail "the uploaded bytes differ or are missing"
grep -q "^127.0.0.1:" "$HOME/.pellora/known_servers" 2>/dev/null || fail "the server's key was not recorded"
[ "$(run handoff retry)" = 0 ] && grep -q "Nothing to retry" "$work/err" || fail "a second retry: $(cat "$work/err")"
[ "$(run history --json)" = 0 ] && python3 -c '
import json, sys
h = [x for e in json.load(open(sys.argv[1])) for x in e["handoffs"] if x["action"].startswith("webdav")]
assert [(x["outcome"], x["attempts"]) for x in h] == [("done", 2)], h' "$work/out" || fail "the history: $(cat "$work/out")"
grep -rqF "s3cret" "$HOME/.pellora" && fail "the password reached a file"

case_name="paperless-ngx upload API, a 503 then a retry"
TOKEN=0123456789abcdef0123456789abcdef01234567
timeout 300 "$here/../../tools/paperless-sim/pellora-paperless-sim" --port 0 --token "$TOKEN" \
    --ready-file "$work/paperless.ready" >/dev/null 2>&1 &
paperless=$!
at_exit "kill $paperless 2>/dev/null"
for _ in $(seq 100); do [ -s "$work/paperless.ready" ] && break; sleep 0.1; done
pl_url=$(sed -n 's/.*url=\([^ ]*\).*/\1/p' "$work/paperless.ready")
configure <<TOML
[[after_download]]
action = "paperless"
url = "$pl_url"
title = "{box}: {name}"
tags = [3, 7]
TOML
printf '%s\n' "$TOKEN" | timeout 30 "$cli" handoff secret 1 >/dev/null 2>&1 || fail "handoff secret"
curl -s -f -X POST "${pl_url}_admin/fault?count=1&status=503" >/dev/null || fail "the stand-in took no fault"
scan paper.pdf "%PDF paper"
[ "$(run check --json)" = 1 ] && check_json '"HTTP 503" in r["handoffs"][0]["text"]' ||
    fail "the 503: $(cat "$work/out")"
# The next check with nothing new tries it again.
[ "$(run check --json)" = 0 ] || fail "the next check: $(cat "$work/out") $(cat "$work/err")"
curl -s -f "${pl_url}_admin/uploads" >"$work/uploads.json"
python3 - "$work/uploads.json" "$work/scans/paper.pdf" <<'PY' || fail "what the server received: $(cat "$work/uploads.json")"
import hashlib, json, sys
u = json.load(open(sys.argv[1]))
u = u["uploads"] if isinstance(u, dict) else u
assert len(u) == 1, u
assert u[0]["filename"] == "paper.pdf" and u[0]["title"] == "demo: paper.pdf", u[0]
assert sorted(int(t) for t in u[0]["tags"]) == [3, 7], u[0]
assert u[0]["sha256"] == hashlib.sha256(open(sys.argv[2], "rb").read()).hexdigest(), u[0]
PY
[ "$(run history --json)" = 0 ] && python3 -c '
import json, sys
h = [x for e in json.load(open(sys.argv[1])) for x in e["handoffs"] if x["action"].startswith("paperless")]
assert len(h) == 1 and h[0]["outcome"] == "done" and h[0]["attempts"] == 2 and len(h[0]["detail"]) >= 32, h' "$work/out" ||
    fail "the task id in the history: $(cat "$work/out")"

case_name="OCR with ocrmypdf"
if command -v ocrmypdf >/dev/null && command -v pdftotext >/dev/null; then
    "$here/make-ocr-sample" "$work/sample.pdf" >"$work/sample.words" || fail "no sample"
    english=$(sed -n 's/.*english=\([^ ]*\).*/\1/p' "$work/sample.words")
    korean=$(sed -n 's/.*korean=\([^ ]*\).*/\1/p' "$work/sample.words")
    configure <<TOML
[[after_download]]
action = "ocr"
TOML
    curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"demo\",\"fileName\":\"ocr.pdf\",\"content_base64\":\"$(base64 -w0 "$work/sample.pdf")\",\"notify\":false}" >/dev/null
    [ "$(run check --json)" = 0 ] || fail "the check: $(cat "$work/out")"
    text=$(pdftotext "$work/scans/ocr.pdf" - 2>/dev/null | tr -d ' \n')
    [[ "$text" == *"$english"* && "$text" == *"$korean"* ]] || fail "the searchable PDF holds '$text'"
else
    fail "ocrmypdf or pdftotext is missing (scripts/setup-deps installs them)"
fi

[ "$failed" = 0 ] && echo PASS
exit "$failed"
