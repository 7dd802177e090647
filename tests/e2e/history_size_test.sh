#!/usr/bin/env bash
# pellora-cli history at size: every record that matches (past the 1,000 it once stopped at),
# --limit cutting and saying so on standard error, --json valid JSON either way, --check on a
# sound file, and the days kept set with `config set`.
#   tests/e2e/history_size_test.sh PELLORA_CLI HISTORY_WRITER
set -uo pipefail
cli="$1"
writer="$2"
. "$(dirname "$0")/../lib/sim.sh"
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME/.pellora" "$work/gate"
touch "$work/gate/go"
run() { timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }
json_count() { python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$work/out"; }

# 1,200 saved documents, recorded by one process as a check would.
names=()
for i in $(seq -w 1 1200); do names+=("scan$i.pdf"); done
timeout 60 "$writer" "$HOME/.pellora/history.sqlite3" "$work/gate" "${names[@]}" ||
    fail "the history could not be made"

case_name="every record"
[ "$(run history)" = 0 ] || fail "exit: $(cat "$work/err")"
[ "$(wc -l <"$work/out")" = 1200 ] || fail "$(wc -l <"$work/out") lines"
[ ! -s "$work/err" ] || fail "said: $(cat "$work/err")"
[ "$(run history --json)" = 0 ] && [ "$(json_count)" = 1200 ] || fail "json: $(head -c 300 "$work/out")"

case_name="--limit"
[ "$(run history --limit 5)" = 0 ] || fail "exit: $(cat "$work/err")"
[ "$(wc -l <"$work/out")" = 5 ] || fail "$(cat "$work/out")"
grep -q 'scan1200.pdf' "$work/out" || fail "not the newest: $(cat "$work/out")"
[ "$(cat "$work/err")" = "Showing the newest 5 of 1200 records." ] || fail "said: $(cat "$work/err")"
[ "$(run history --json --limit 5)" = 0 ] && [ "$(json_count)" = 5 ] || fail "json: $(cat "$work/out")"
grep -q 'newest 5 of 1200' "$work/err" || fail "json said: $(cat "$work/err")"
[ "$(run history --limit 1200)" = 0 ] && [ ! -s "$work/err" ] || fail "all shown, yet: $(cat "$work/err")"
[ "$(run history --box other --json --limit 3)" = 0 ] && [ "$(cat "$work/out")" = "[]" ] ||
    fail "no match: $(cat "$work/out")"
[ "$(run history --limit 0)" = 2 ] || fail "0 taken"
grep -q "whole number of 1 or more, not '0'" "$work/err" || fail "said: $(cat "$work/err")"

case_name="--check"
[ "$(run history --check)" = 0 ] || fail "exit: $(cat "$work/err")"
grep -q 'is sound' "$work/out" || fail "said: $(cat "$work/out") $(cat "$work/err")"
[ "$(run history)" = 0 ] && [ "$(wc -l <"$work/out")" = 1200 ] || fail "records after the check"

case_name="days kept"
[ "$(run config set settings.history_keep_days 30)" = 0 ] || fail "30 refused: $(cat "$work/err")"
[ "$(run config get settings.history_keep_days)" = 0 ] && [ "$(cat "$work/out")" = 30 ] ||
    fail "get: $(cat "$work/out") $(cat "$work/err")"
[ "$(run config set settings.history_keep_days -5)" = 2 ] || fail "-5 taken"
grep -q 'from 0 to 36500' "$work/err" || fail "said: $(cat "$work/err")"
exit "$failed"
