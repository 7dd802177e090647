#!/usr/bin/env bash
# pellora-cli forget against gnome-keyring: without --yes and a terminal it refuses, a no on
# the terminal keeps everything, --yes removes every entry Pellora stored (PINs and action
# secrets, one made by the desktop tool too) and nothing of another service, --all also the
# configuration, history, logs and keys, and the data folder only once nothing else is in it;
# downloaded documents stay.
#   tests/e2e/forget_test.sh PELLORA_CLI
set -uo pipefail
# A Secret Service of its own, also inside the e2e layer's: forget removes every entry of
# Pellora's, the other tests' too.
if [ -z "${PELLORA_FORGET_OWN_KEYRING:-}" ]; then
    export PELLORA_FORGET_OWN_KEYRING=1
    exec env -u PELLORA_KEYRING_INNER "$(dirname "$0")/with-keyring" "$0" "$@"
fi
cli="$1"
. "$(dirname "$0")/../lib/sim.sh"
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME"
unset PELLORA_PIN
data="$HOME/.pellora"
conf="$data/Pellora_config.toml"
run() { timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }
stored() { secret-tool lookup service "$1" username "$2" >/dev/null 2>&1; }
webdav="webdav:kim@https://dav.example/scans"

run config set connection.last_ip 127.0.0.1:8443 >/dev/null
run config set connection.last_box_name scans >/dev/null
# No printer answers there: the PIN is stored untried.
printf '1234\n' | timeout 60 "$cli" pin set --no-check >/dev/null 2>"$work/err" || fail "pin set: $(cat "$work/err")"
printf 'secret' | secret-tool store --label=dav service Pellora username "$webdav" ||
    fail "secret-tool store"
printf 'other' | secret-tool store --label=other service Another username keep-me
for f in history.sqlite3 history.sqlite3-wal history.sqlite3.broken-20261231T080000Z \
    known_devices known_servers name_sequence pellora.log.1 pellora.log.rotating; do
    printf x >"$data/$f"
done
printf x >"$data/notes.txt"  # not Pellora's
mkdir -p "$HOME/Downloads" && printf pdf >"$HOME/Downloads/scan.pdf"
stored Pellora 127.0.0.1:8443-scans || fail "the PIN was not stored to begin with"

case_name="no terminal, no --yes"
[ "$(run forget --all)" = 2 ] || fail "did not refuse with 2"
grep -q -- "--yes" "$work/err" || fail "the refusal said: $(cat "$work/err")"
stored Pellora 127.0.0.1:8443-scans && [ -f "$conf" ] || fail "something was removed"

case_name="a no on the terminal"
# Answers "n" once the question is on the terminal.
timeout 60 python3 -c '
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "forget"])
seen = b""
try:
    while b"[y/N]" not in seen:
        seen += os.read(fd, 1024)
    os.write(fd, b"n\n")
    while os.read(fd, 1024):
        pass
except OSError:  # the terminal closed with the process
    pass
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))' "$cli" >/dev/null
[ $? = 1 ] || fail "a no did not exit 1"
stored Pellora 127.0.0.1:8443-scans || fail "a no removed the PIN"

case_name="secrets"
[ "$(run forget --yes)" = 0 ] || fail "exit: $(cat "$work/err")"
grep -qx "Removed from the credential store: 127.0.0.1:8443-scans" "$work/out" &&
    grep -qx "Removed from the credential store: $webdav" "$work/out" ||
    fail "printed: $(cat "$work/out")"
! stored Pellora 127.0.0.1:8443-scans && ! stored Pellora "$webdav" || fail "a secret stayed"
stored Another keep-me || fail "another service's entry was removed"
[ -f "$conf" ] && [ -f "$data/history.sqlite3" ] || fail "files went without --all"
[ "$(run forget --yes)" = 0 ] && grep -qx "Nothing stored was found." "$work/out" ||
    fail "a second run printed: $(cat "$work/out") $(cat "$work/err")"

case_name="files"
[ "$(run forget --all --yes)" = 0 ] || fail "exit: $(cat "$work/err")"
for f in Pellora_config.toml history.sqlite3 history.sqlite3-wal \
    history.sqlite3.broken-20261231T080000Z known_devices known_servers name_sequence \
    pellora.log pellora.log.1 pellora.log.rotating; do
    [ ! -e "$data/$f" ] || fail "$f stayed"
    grep -qx "Removed $data/$f" "$work/out" || fail "not said: $f"
done
[ -f "$data/notes.txt" ] || fail "a file that is not Pellora's was removed"
grep -q "$data stays" "$work/err" || fail "the kept folder was not said: $(cat "$work/err")"
[ -f "$HOME/Downloads/scan.pdf" ] || fail "a downloaded document was removed"

case_name="the empty data folder"
rm "$data/notes.txt"
[ "$(run forget --all --yes)" = 0 ] || fail "exit: $(cat "$work/err")"
[ ! -e "$data" ] || fail "the data folder stayed: $(ls -A "$data")"
grep -qx "Removed $data" "$work/out" || fail "printed: $(cat "$work/out")"
secret-tool clear service Another username keep-me
exit "$failed"
