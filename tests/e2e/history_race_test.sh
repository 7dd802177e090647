#!/usr/bin/env bash
# Two pellora-cli checks started together on one download history, a fresh one and one as the
# version before the after-download actions left it, in rounds: both exit 0, both documents are
# recorded as saved in the one file, the schema is current, nothing is moved aside and nothing
# about the history is logged as wrong.
#   tests/e2e/history_race_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
keep_going_after_failures
export HOME="$work/home"
data="$HOME/.pellora"
mkdir -p "$data"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
export PELLORA_PIN=
sim_start "$sim_exe" --box a::PERSONAL --box b::PERSONAL
scan() { curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"$1\",\"fileName\":\"$2\",\"content\":\"$3\",\"notify\":false}" >/dev/null; }
history="$data/history.sqlite3"

# The history with its documents table only, as the version before left it.
make_version_1() {
    python3 - "$history" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("PRAGMA journal_mode=WAL")
db.executescript("""
CREATE TABLE documents(id INTEGER PRIMARY KEY, time_utc TEXT NOT NULL, device TEXT NOT NULL,
  box TEXT NOT NULL, trigger TEXT NOT NULL, file_name TEXT NOT NULL,
  paths TEXT NOT NULL DEFAULT '[]', size INTEGER, sha256 TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL, failure_kind TEXT NOT NULL DEFAULT '',
  failure_text TEXT NOT NULL DEFAULT '');
CREATE INDEX documents_time ON documents(time_utc);
INSERT INTO documents(time_utc, device, box, trigger, file_name, outcome)
  VALUES ('2026-12-01T08:00:00Z', '10.0.0.5', 'a', 'manual', 'old.pdf', 'saved');
PRAGMA user_version=1;
""")
db.close()
PY
}

# The saved documents' names in the history, sorted, and its schema version.
recorded() {
    python3 - "$history" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
names = sorted(r[0] for r in db.execute("SELECT file_name FROM documents WHERE outcome = 'saved'"))
print(" ".join(names), db.execute("PRAGMA user_version").fetchone()[0])
PY
}

rounds=10  # per kind of history; a round is two checks of some tenths of a second
for start in fresh "version 1"; do
    case_name="$start"
    for round in $(seq "$rounds"); do
        rm -rf "$data" "$work/a" "$work/b"
        mkdir -p "$data" "$work/a" "$work/b"
        expected="a-$round.pdf b-$round.pdf 3"
        if [ "$start" != fresh ]; then
            make_version_1 || fail "the version 1 history could not be made"
            expected="a-$round.pdf b-$round.pdf old.pdf 3"
        fi
        scan a "a-$round.pdf" "from box a" && scan b "b-$round.pdf" "from box b" ||
            fail "the simulator did not take the scans"
        timeout 60 "$cli" check --device "$sim_device" --box a --folder "$work/a" \
            >"$work/a.out" 2>"$work/a.err" </dev/null &
        pid_a=$!
        timeout 60 "$cli" check --device "$sim_device" --box b --folder "$work/b" \
            >"$work/b.out" 2>"$work/b.err" </dev/null &
        pid_b=$!
        wait "$pid_a"
        rc_a=$?
        wait "$pid_b"
        rc_b=$?
        [ "$rc_a" = 0 ] && [ "$rc_b" = 0 ] ||
            fail "round $round: the checks exited $rc_a and $rc_b: $(cat "$work/a.err" "$work/b.err")"
        aside=$(ls -A "$data" | grep '\.broken-')
        [ -z "$aside" ] || fail "round $round: the history was moved aside: $aside"
        complaints=$(cat "$data"/*.log* "$work/a.err" "$work/b.err" 2>/dev/null | grep 'download history')
        [ -z "$complaints" ] || fail "round $round: $complaints"
        got=$(recorded)
        [ "$got" = "$expected" ] || fail "round $round: the history holds '$got', not '$expected'"
        # One round's failure says it; the next rounds would only repeat it.
        [ "$failed" = 0 ] || break
    done
done
exit "$failed"
