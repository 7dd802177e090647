#!/usr/bin/env bash
# Secrets on a machine whose session bus has no Secret Service: the change of
# pin_storage_method (what could not be moved is said, to be entered again), a watch that
# uploads by WebDAV and to paperless with the PIN, the password and the token given in files
# (relative to $CREDENTIALS_DIRECTORY, as systemd's LoadCredential= hands them over; a file
# changed between two checks is read again), then the same secrets encrypted in the
# configuration file. No secret's clear text may reach a log line, the output or the file.
#   tests/e2e/headless_secrets_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cli="$1"
sim_exe="$2"
. "$here/../lib/sim.sh"
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME/.pellora" "$work/scans" "$work/creds"
unset DISPLAY PELLORA_PIN CREDENTIALS_DIRECTORY
# No session bus at all: the credential store cannot answer.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
conf="$HOME/.pellora/Pellora_config.toml"
PIN=86420975
DAV_PASSWORD="dav-Secret-7319"
TOKEN=f00dfeedc0ffee5eed0123456789abcdef987654
sim_start "$sim_exe" --box "demo:$PIN:PERSONAL"
# Runs pellora-cli; standard input from $input. Every run's output is kept for the leak check.
input=""
run() {
    timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err" <<<"$input"
    local rc=$?
    cat "$work/out" "$work/err" >>"$work/all-output"
    echo "$rc"
}
scan() { curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"demo\",\"fileName\":\"$1\",\"content\":\"$2\",\"notify\":${3:-false}}" >/dev/null; }
json() { python3 -c "import json,sys; r=json.load(open('$work/out')); sys.exit(0 if ($1) else 1)"; }

dav_line=$("$here/webdav-server" start "$work/dav" scanner "$DAV_PASSWORD") || fail "the WebDAV server did not start"
at_exit "'$here/webdav-server' stop '$work/dav' >/dev/null 2>&1"
dav_url=$(sed -n 's/.*url=\([^ ]*\).*/\1/p' <<<"$dav_line")
dav_root=$(sed -n 's/.*root=\([^ ]*\).*/\1/p' <<<"$dav_line")
timeout 300 "$here/../../tools/paperless-sim/pellora-paperless-sim" --port 0 --token "$TOKEN" \
    --ready-file "$work/paperless.ready" >/dev/null 2>&1 &
paperless=$!
at_exit "kill $paperless 2>/dev/null"
for _ in $(seq 100); do [ -s "$work/paperless.ready" ] && break; sleep 0.1; done
pl_url=$(sed -n 's/.*url=\([^ ]*\).*/\1/p' "$work/paperless.ready")
[ -n "$pl_url" ] || fail "the paperless stand-in did not start"
uploads() { curl -s -f "${pl_url}_admin/uploads" | python3 -c 'import json,sys; u=json.load(sys.stdin); u=u["uploads"] if isinstance(u,dict) else u; print(" ".join(x["filename"] for x in u))'; }

# The actions, with the given extra keys for each (TOML lines).
write_config() {
    cat >"$conf" <<TOML
[connection]
last_ip = "$sim_device"
last_box_name = "demo"
$1
[config]
delay_between_files_seconds = 0
pin_storage_method = "$2"

[settings]
download_folder = "$work/scans"
auto_download_interval_minutes = 10
enable_scan_notification_server = true
enable_notification_server_ip_filtering = false
http_server_port = $notify_port

[[after_download]]
action = "webdav"
url = "${dav_url}scans"
username = "scanner"
trust_on_first_use = true
$3

[[after_download]]
action = "paperless"
url = "$pl_url"
$4
TOML
}
notify_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

case_name="no Secret Service"
write_config "" keyring "" ""
[ "$(run status --json)" = 1 ] && json 'not r["credential_store"]["answers"]' ||
    fail "the credential store answers here: $(cat "$work/out")"
input=$PIN
[ "$(run pin set)" = 1 ] && grep -q "credential store refused" "$work/err" ||
    fail "pin set without a store: $(cat "$work/err")"

case_name="the method change without a store"
[ "$(run config set config.pin_storage_method config)" = 0 ] ||
    fail "the change was refused: $(cat "$work/err")"
grep -qx "config.pin_storage_method = config" "$work/out" || fail "what it said: $(cat "$work/out")"
grep -q "^Enter again the PIN of box 'demo' on $sim_device (the credential store: .*): pellora-cli pin set$" "$work/err" &&
    grep -q "^Enter again the secret of action 1 (webdav ${dav_url}scans) (.*): pellora-cli handoff secret 1$" "$work/err" &&
    grep -q "^Enter again the secret of action 2 (paperless $pl_url) (.*): pellora-cli handoff secret 2$" "$work/err" ||
    fail "what must be entered again: $(cat "$work/err")"
grep -q '^pin_storage_method = "config"' "$conf" || fail "the file: $(cat "$conf")"
input=$PIN
[ "$(run pin set)" = 0 ] && grep -q "PIN stored encrypted" "$work/out" || fail "pin set: $(cat "$work/err")"
# And back: the PIN cannot go into the store, so it must be entered again; the change is made.
[ "$(run config set config.pin_storage_method keyring)" = 0 ] &&
    grep -q "^Enter again the PIN of box 'demo' on $sim_device (the credential store: .*): pellora-cli pin set$" "$work/err" ||
    fail "back to the store: $(cat "$work/out") $(cat "$work/err")"
grep -q '^pin_storage_method = "keyring"' "$conf" && grep -q '^pin = ""' "$conf" ||
    fail "the file after the way back: $(cat "$conf")"

case_name="a watch with the secrets in files"
umask 077
printf '%s\n' "$PIN" >"$work/creds/pin"
printf 'not-the-password\n' >"$work/creds/dav.pass"
printf '%s\n' "$TOKEN" >"$work/creds/paperless.token"
# A wrong PIN stored in the file (unchecked: the device would refuse it): the file given wins
# over it.
write_config 'pin_file = "pin"' config 'password_file = "dav.pass"' 'token_file = "paperless.token"'
input=11112222
[ "$(run pin set --no-check)" = 0 ] && grep -q "connection.pin_file (pin) is set" "$work/err" ||
    fail "pin set beside a pin_file: $(cat "$work/err")"
export CREDENTIALS_DIRECTORY="$work/creds"
[ "$(run status --json)" = 0 ] || fail "status: $(cat "$work/out") $(cat "$work/err")"
json 'r["pin"]["source"] == "file" and r["pin"]["file"] == "'"$work/creds/pin"'" and
      [(s["action"], s["source"], s["file"]) for s in r["action_secrets"]] ==
      [(1, "file", "'"$work/creds/dav.pass"'"), (2, "file", "'"$work/creds/paperless.token"'")]' ||
    fail "where status says the secrets come from: $(cat "$work/out")"
scan first.pdf "first document"
timeout 120 "$cli" watch -v --json >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
at_exit "kill -KILL $watcher 2>/dev/null"
# The first check runs at once: the file and paperless, but not WebDAV with the wrong password.
for _ in $(seq 300); do
    grep -q '"handoff"' "$work/watch.out" && grep -q "refused the user name or password" "$work/watch.out" && break
    sleep 0.1
done
[ -f "$work/scans/first.pdf" ] || fail "the first document was not saved: $(tail -n 5 "$work/watch.err")"
grep -q "refused the user name or password" "$work/watch.out" ||
    fail "the wrong password was not refused: $(tail -n 5 "$work/watch.out")"
# The password file is replaced: the next check (on a notification) reads it again, uploads the
# new document and tries the first one's upload again.
printf '%s\n' "$DAV_PASSWORD" >"$work/creds/dav.pass.new" && mv "$work/creds/dav.pass.new" "$work/creds/dav.pass"
for _ in $(seq 100); do
    curl -s "$sim_admin/state" | grep -q "\"subscriptionPort\": $notify_port" && break
    sleep 0.1
done
scan second.pdf "second document" true
for _ in $(seq 300); do
    [ -f "$dav_root/scans/first.pdf" ] && [ -f "$dav_root/scans/second.pdf" ] && break
    sleep 0.1
done
[ "$(cat "$dav_root/scans/first.pdf" 2>/dev/null)" = "first document" ] &&
    [ "$(cat "$dav_root/scans/second.pdf" 2>/dev/null)" = "second document" ] ||
    fail "the WebDAV uploads after the new password file: $(ls -A "$dav_root/scans" 2>&1) $(tail -n 5 "$work/watch.err")"
for _ in $(seq 100); do [ "$(uploads)" = "first.pdf second.pdf" ] && break; sleep 0.1; done
[ "$(uploads)" = "first.pdf second.pdf" ] || fail "paperless received: $(uploads)"
kill -TERM "$watcher"
rc=0
wait "$watcher" || rc=$?
[ "$rc" = 0 ] || fail "watch exited $rc on SIGTERM: $(tail -n 5 "$work/watch.err")"
# A missing file is named, never read around.
mv "$work/creds/pin" "$work/creds/pin.away"
[ "$(run check)" = 2 ] && grep -q "connection.pin_file: the secret file $work/creds/pin does not exist" "$work/err" ||
    fail "a missing pin_file: $(cat "$work/err")"
mv "$work/creds/pin.away" "$work/creds/pin"
unset CREDENTIALS_DIRECTORY

case_name="the secrets encrypted in the file"
write_config "" config "" ""
input=$PIN
[ "$(run pin set)" = 0 ] || fail "pin set: $(cat "$work/err")"
input=$DAV_PASSWORD
[ "$(run handoff secret 1)" = 0 ] && grep -q "Stored encrypted in $conf (password_encrypted)" "$work/err" ||
    fail "handoff secret 1: $(cat "$work/err")"
input=$TOKEN
[ "$(run handoff secret 2)" = 0 ] && grep -q "Stored encrypted in $conf (token_encrypted)" "$work/err" ||
    fail "handoff secret 2: $(cat "$work/err")"
grep -q '^password_encrypted = "..*"' "$conf" && grep -q '^token_encrypted = "..*"' "$conf" ||
    fail "the encrypted secrets are not in the file: $(cat "$conf")"
cipher=$(sed -n 's/^password_encrypted = "\(.*\)"$/\1/p' "$conf")
[ "$(run config show)" = 0 ] && grep -qx 'password_encrypted = "\*\*\*\*\*\*\*\*"' "$work/out" &&
    ! grep -qF "$cipher" "$work/out" || fail "config show: $(grep _encrypted "$work/out")"
[ "$(run status --json)" = 0 ] &&
    json 'r["pin"]["source"] == "config_file" and [s["source"] for s in r["action_secrets"]] == ["config_file"] * 2' ||
    fail "status: $(cat "$work/out") $(cat "$work/err")"
scan third.pdf "third document"
[ "$(run check --json)" = 0 ] &&
    json '[h["outcome"] for h in r["handoffs"]] == ["done", "done"]' ||
    fail "the check with the secrets in the file: $(cat "$work/out") $(cat "$work/err")"
[ "$(cat "$dav_root/scans/third.pdf" 2>/dev/null)" = "third document" ] || fail "third.pdf not on the WebDAV server"
[ "$(uploads)" = "first.pdf second.pdf third.pdf" ] || fail "paperless received: $(uploads)"
# Without a store to move them to, they are to be entered again, and leave the file.
[ "$(run config set config.pin_storage_method keyring)" = 0 ] &&
    [ "$(grep -c '^Enter again ' "$work/err")" = 3 ] || fail "the change to the store: $(cat "$work/err")"
grep -q '_encrypted = ' "$conf" && fail "encrypted secrets were left in the file: $(cat "$conf")"

case_name="no clear text anywhere"
grep -q "uploaded to" "$HOME/.pellora/pellora.log" || fail "the log holds no upload, so the check below says little"
for secret in "$PIN" "$DAV_PASSWORD" "$TOKEN"; do
    grep -rlF -- "$secret" "$HOME" "$work/all-output" "$work/watch.out" "$work/watch.err" &&
        fail "a secret's clear text is in the files above"
done

[ "$failed" = 0 ] && echo PASS
exit "$failed"
