#!/usr/bin/env bash
# Mistakes pellora-cli says at once rather than silently: a --since that is no day.
#   tests/e2e/loud_mistakes_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
# A Secret Service of its own unless the caller runs one (the e2e layer does).
if [ -z "${PELLORA_KEYRING_INNER:-}" ]; then
    exec "$(dirname "$0")/with-keyring" "$0" "$@"
fi
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
watcher=""
at_exit '[ -z "$watcher" ] || kill -KILL "$watcher" 2>/dev/null'
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME/.pellora"
unset DISPLAY PELLORA_PIN
conf="$HOME/.pellora/Pellora_config.toml"
run() { timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }

case_name="--since that is no day"
for since in 2026-13-45 2026-02-30 2026-12-16T25:00:00Z; do
    for command in history verify; do
        [ "$(run "$command" --since "$since")" = 2 ] && grep -qF "not '$since'" "$work/err" ||
            fail "$command --since $since: $(cat "$work/out" "$work/err")"
    done
done
[ "$(run history --since 2028-02-29)" = 0 ] || fail "a leap day was refused: $(cat "$work/err")"

[ "$failed" = 0 ] && echo PASS
exit "$failed"
