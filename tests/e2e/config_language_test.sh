#!/usr/bin/env bash
# The interface language set with pellora-cli config: the languages the program has (built in,
# or a catalogue beside the executable) are taken and written where start-up reads them, a
# language it lacks is refused with the list, the empty value unsets it, and later saves keep it.
#   tests/e2e/config_language_test.sh PELLORA_CLI
set -uo pipefail
cli="$1"
. "$(dirname "$0")/../lib/sim.sh"
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME"
conf="$HOME/.pellora/Pellora_config.toml"
run() { timeout 30 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }
# [config] language as a TOML reader sees it, or "(none)".
language_in_file() {
    python3 -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb")).get("config", {}).get("language", "(none)"))' "$conf"
}

case_name="set and get"
[ "$(run config set config.language KO)" = 0 ] || fail "ko refused: $(cat "$work/err")"
[ "$(cat "$work/out")" = "config.language = ko" ] || fail "set printed: $(cat "$work/out")"
[ "$(language_in_file)" = ko ] || fail "the file holds: $(language_in_file)"
[ "$(run config get language)" = 0 ] && [ "$(cat "$work/out")" = ko ] ||
    fail "get printed: $(cat "$work/out") $(cat "$work/err")"
run config show >/dev/null
grep -qx 'language = "ko"' "$work/out" || fail "show lacks the language: $(cat "$work/out")"

case_name="a later save keeps it"
[ "$(run config set settings.auto_download_interval_minutes 7)" = 0 ] || fail "$(cat "$work/err")"
[ "$(language_in_file)" = ko ] || fail "after another key: $(language_in_file)"

case_name="a language the program lacks"
[ "$(run config set config.language xx)" = 2 ] || fail "xx was not refused with 2"
grep -q "config.language must be one of en, ko (or empty to unset it), not 'xx'" "$work/err" ||
    fail "the refusal said: $(cat "$work/err")"
[ "$(language_in_file)" = ko ] || fail "a refused value changed the file: $(language_in_file)"

case_name="unset"
[ "$(run config set config.language '')" = 0 ] || fail "the empty value: $(cat "$work/err")"
[ "$(language_in_file)" = "(none)" ] || fail "still in the file: $(language_in_file)"
[ "$(run config get config.language)" = 0 ] && [ -z "$(cat "$work/out")" ] ||
    fail "get of an unset language printed: $(cat "$work/out")"
run config show >/dev/null
grep -q '^# language is not set' "$work/out" || fail "show: $(grep language "$work/out")"

exit "$failed"
