#!/usr/bin/env bash
# What pellora-cli passes on from the printer and from its own environment: a command run after
# a download gets the environment without PELLORA_PIN, and a document whose name holds a line
# break and a forged record leaves one escaped line in pellora.log and on standard error.
#   tests/e2e/outside_text_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME/.pellora" "$work/scans"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
PIN=73519  # a PIN that nothing else in the run contains
export PELLORA_PIN="$PIN" PELLORA_E2E_MARK=kept
sim_start "$sim_exe" --box locked:$PIN:PERSONAL --log-level WARNING
cat >"$HOME/.pellora/Pellora_config.toml" <<TOML
[connection]
last_ip = "$sim_device"
last_box_name = "locked"
[config]
delay_between_files_seconds = 0
[settings]
download_folder = "$work/scans"
log_to_file = true

[[after_download]]
action = "command"
command = ["sh", "-c", "env > \"\$1\"", "sh", "$work/child.env"]
TOML
log="$HOME/.pellora/pellora.log"
run() { timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }
scan() {
    curl -s -f -X POST "$sim_admin/scan" \
        -d "{\"box\":\"locked\",\"fileName\":\"$1\",\"content\":\"$2\",\"notify\":false}" >/dev/null ||
        fail "the simulator refused the scan '$1'"
}

case_name="the PIN stays out of a command's environment"
scan plain.pdf "plain"
[ "$(run check -v)" = 0 ] || fail "the check failed: $(cat "$work/err")"
[ -s "$work/child.env" ] || fail "the command did not run: $(cat "$work/err")"
grep -q '^PELLORA_E2E_MARK=kept$' "$work/child.env" ||
    fail "the command did not get the environment: $(cat "$work/child.env")"
grep -q '^PELLORA_PIN=' "$work/child.env" && fail "the command got PELLORA_PIN"
grep -qF "$PIN" "$work/child.env" && fail "the PIN reached the command's environment"

case_name="a document's name cannot forge a log line"
forged='2026-12-31 03:00:00,000 - INFO - forged'
scan "evil\\n$forged.pdf" "evil"
[ "$(run check -v)" = 0 ] || fail "the check failed: $(cat "$work/err")"
[ -n "$(ls -A "$work/scans" | grep -v '^plain.pdf$')" ] || fail "nothing was saved: $(cat "$work/err")"
for f in "$log" "$work/err" "$work/out"; do
    grep -q "^$forged" "$f" && fail "$(basename "$f") has a line of the name's own: $(grep -n "$forged" "$f")"
done
grep -qF "evil\\n$forged" "$log" ||
    fail "pellora.log does not show the name escaped: $(grep -n forged "$log")"
grep -qF "evil\\n$forged" "$work/err" ||
    fail "standard error does not show the name escaped: $(cat "$work/err")"

[ "$failed" = 0 ] && echo PASS
exit "$failed"
