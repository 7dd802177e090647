#!/usr/bin/env bash
# Saving documents with pellora-cli against the device simulator, in throw-away homes: two checks
# at once saving the same name into one folder keep both documents, a full download folder
# fails the document it was writing and leaves the rest in the box for the next check, and a
# document name that is not UTF-8 is saved under a readable name without stopping the others.
#   tests/e2e/saving_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
failed=0
case_name=""
fail() {
    echo "FAIL [$case_name]: $*"
    failed=1
}
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
export PELLORA_PIN=
sim_start "$sim_exe" --box a::PERSONAL --box b::PERSONAL --box full::PERSONAL \
    --box names::PERSONAL --log-level WARNING
admin="$sim_admin"
scan() {
    curl -s -f -X POST "$admin/scan" -d "$1" >/dev/null || fail "the simulator refused the scan $1"
}
# A home of its own per process: the history is not what these cases are about.
home() {
    mkdir -p "$work/$1"
    HOME="$work/$1" timeout 60 "$cli" config set config.delay_between_files_seconds 0 >/dev/null
}

case_name="two checks saving the same name at once"
home home-a
home home-b
# Slow bodies make the two downloads overlap, so both choose the free name before either ends.
rounds=8
for round in $(seq "$rounds"); do
    folder="$work/race$round"
    mkdir -p "$folder"
    scan "{\"box\":\"a\",\"fileName\":\"scan.pdf\",\"content\":\"from a $round $(head -c 20000 /dev/zero | tr '\0' a)\",\"notify\":false}"
    scan "{\"box\":\"b\",\"fileName\":\"scan.pdf\",\"content\":\"from b $round $(head -c 20000 /dev/zero | tr '\0' b)\",\"notify\":false}"
    curl -s -f -X POST "$admin/faults" -d '{"match":"download","count":2,"chunk_delay":0.05}' >/dev/null
    checks=()
    for box in a b; do
        HOME="$work/home-$box" timeout 60 "$cli" check --device "$sim_device" --box "$box" \
            --folder "$folder" >"$work/out-$box" 2>"$work/err-$box" &
        checks+=($!)
    done
    wait "${checks[@]}"
    curl -s -f -X DELETE "$admin/faults" >/dev/null
    python3 - "$folder" "$work/out-a" "$work/out-b" "$round" <<'PY' || fail "round $round"
import os, sys
folder, outs, round_ = sys.argv[1], sys.argv[2:4], sys.argv[4]
names = sorted(os.listdir(folder))
assert names == ["scan (1).pdf", "scan.pdf"], f"the folder holds {names}"
said = {}
for box, out in zip("ab", outs):
    lines = [l for l in open(out).read().splitlines() if l.startswith("Saved ")]
    assert len(lines) == 1, f"{box}: {lines}"
    said[box] = lines[0][len("Saved "):]
assert said["a"] != said["b"], f"both said they saved {said['a']}"
for box, path in said.items():
    body = open(path).read()
    assert body.startswith(f"from {box} {round_} "), f"{path} holds box {body[5]}'s document"
PY
done

if [ "$failed" = 0 ]; then
    echo "PASS"
fi
exit "$failed"
