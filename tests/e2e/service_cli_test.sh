#!/usr/bin/env bash
# pellora-cli's service command and --config-dir on Linux: every `service` subcommand says to
# use the systemd unit and exits 2; --config-dir (given relative, used absolute) holds the
# configuration a command writes and reads, a check's history and the log, while the user's
# own configuration stays untouched.
#   tests/e2e/service_cli_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME"
unset DISPLAY PELLORA_PIN
run() { (cd "$work" && timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null); echo $?; }

case_name="service on Linux"
for sub in install uninstall status run "install --user someone"; do
    # shellcheck disable=SC2086
    [ "$(run service $sub)" = 2 ] &&
        grep -q "systemctl --user enable --now pellora-watch" "$work/err" ||
        fail "service $sub: $(cat "$work/out" "$work/err")"
done

case_name="--config-dir"
sim_start "$sim_exe" --box own::PERSONAL
for setting in "connection.last_ip=$sim_device" connection.last_box_name=own \
    "settings.download_folder=$work/scans"; do
    [ "$(run --config-dir service-data config set "${setting%%=*}" "${setting#*=}")" = 0 ] ||
        fail "config set $setting: $(cat "$work/err")"
done
[ -f "$work/service-data/Pellora_config.toml" ] || fail "no configuration in the chosen folder: $(ls -R "$work")"
[ ! -e "$HOME/.pellora/Pellora_config.toml" ] || fail "config set with --config-dir wrote the user's configuration"
[ "$(run --config-dir "$work/service-data" config get connection.last_box_name)" = 0 ] &&
    [ "$(cat "$work/out")" = own ] || fail "config get: $(cat "$work/out" "$work/err")"
[ "$(run config get connection.last_box_name)" = 0 ] && [ -z "$(cat "$work/out")" ] ||
    fail "the user's own configuration has the box: $(cat "$work/out" "$work/err")"
curl -s -f -X POST "$sim_admin/scan" \
    -d '{"box":"own","fileName":"kept.pdf","content":"chosen folder","notify":false}' >/dev/null ||
    fail "the simulator did not take the document"
[ "$(run --config-dir service-data check)" = 0 ] && [ "$(cat "$work/scans/kept.pdf")" = "chosen folder" ] ||
    fail "check: $(cat "$work/out" "$work/err")"
[ -f "$work/service-data/history.sqlite3" ] && [ -s "$work/service-data/pellora.log" ] ||
    fail "the history or the log is not in the chosen folder: $(ls "$work/service-data")"
[ "$(run --config-dir service-data history --json)" = 0 ] && grep -q kept.pdf "$work/out" ||
    fail "history: $(cat "$work/out" "$work/err")"
[ "$failed" = 0 ] && echo PASS
exit "$failed"
