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
keep_going_after_failures
case_name=""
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

case_name="a document name that is not UTF-8"
home home-names
scan '{"box":"names","fileName":"first.pdf","content":"one","notify":false}'
# "스캔" in EUC-KR, then a Latin-1 "é": neither is UTF-8.
scan "{\"box\":\"names\",\"fileName_base64\":\"$(printf '\xbd\xba\xc4\xb5-caf\xe9.pdf' | base64)\",\"content\":\"two\",\"notify\":false}"
scan '{"box":"names","fileName":"third.pdf","content":"three","notify":false}'
HOME="$work/home-names" timeout 60 "$cli" list --device "$sim_device" --box names >"$work/out" 2>"$work/err"
[ "$(cat "$work/out")" = "first.pdf"$'\n''\xBD\xBAĵ-caf\xE9.pdf'$'\n'"third.pdf" ] ||
    fail "list printed: $(cat "$work/out" "$work/err")"
rc=$(HOME="$work/home-names" timeout 60 "$cli" check --device "$sim_device" --box names \
    --folder "$work/names" >"$work/out" 2>"$work/err"; echo $?)
[ "$rc" = 0 ] || fail "the check exited $rc: $(cat "$work/err")"
[ "$(ls "$work/names" 2>/dev/null | LC_ALL=C sort | tr '\n' '|')" = "__ĵ-caf_.pdf|first.pdf|third.pdf|" ] ||
    fail "the folder holds: $(ls "$work/names" 2>&1)"
[ "$(cat "$work/names/__ĵ-caf_.pdf" 2>/dev/null)" = two ] || fail "the undecodable name's document"
grep -qF "Saved $work/names/__ĵ-caf_.pdf" "$work/out" || fail "stdout: $(cat "$work/out")"
# Every document was downloaded whole, the undecodable one by its own bytes.
curl -s "$admin/state" | python3 -c '
import json, sys
box = [b for b in json.load(sys.stdin)["boxes"] if b["name"] == "names"][0]
left = [d["fileName"] for d in box["documents"] if not d["downloaded"]]
assert not left, f"not downloaded: {left}"' || fail "the simulator still holds documents"
[ "$(HOME="$work/home-names" timeout 60 "$cli" history --json >"$work/hist"; echo $?)" = 0 ] &&
    python3 - "$work/hist" "$work/names" <<'PY' || fail "history: $(cat "$work/hist")"
import json, os, sys
entries, folder = json.load(open(sys.argv[1])), sys.argv[2]
by_name = {e["name"]: e for e in entries}
odd = by_name["\\xBD\\xBA\u0135-caf\\xE9.pdf"]
assert odd["outcome"] == "saved" and odd["paths"] == [os.path.join(folder, "__\u0135-caf_.pdf")], odd
assert by_name["first.pdf"]["outcome"] == by_name["third.pdf"]["outcome"] == "saved", entries
PY

case_name="a full download folder"
# A file system of 1 MiB in a mount namespace of its own (root, or a sandbox that allows it).
if unshare --mount true 2>/dev/null; then
    home home-full
    scan '{"box":"full","fileName":"a-small.pdf","content":"small a","notify":false}'
    scan '{"box":"full","fileName":"b-big.pdf","size":2000000,"notify":false}'
    scan '{"box":"full","fileName":"c-small.pdf","content":"small c","notify":false}'
    mkdir -p "$work/full"
    # Paced bodies: the disk fills while b-big is still being sent, as with a real printer, and
    # not after the whole body already sits in the socket buffers (then it counts as fetched).
    curl -s -f -X POST "$admin/faults" -d '{"match":"download","count":2,"chunk_delay":0.002}' >/dev/null
    rc=0
    HOME="$work/home-full" unshare --mount sh -c 'mount -t tmpfs -o size=1m tmpfs "$1" &&
        exec timeout 60 "$2" check --device "$3" --box full --folder "$1"' sh \
        "$work/full" "$cli" "$sim_device" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" = 1 ] || fail "the check into a full folder exited $rc: $(cat "$work/err")"
    grep -qF "Failed: b-big.pdf (Cannot write $work/full/b-big.pdf: No space left on device)" "$work/err" ||
        fail "the failure is not b-big's own: $(cat "$work/err")"
    grep -F "c-small" "$work/err" | grep -q "b-big" && fail "c-small is told with b-big's reason: $(cat "$work/err")"
    grep -qF "Not downloaded: c-small.pdf (the download folder is full)" "$work/err" ||
        fail "c-small is not told as not tried: $(cat "$work/err")"
    [ "$(HOME="$work/home-full" timeout 60 "$cli" history --json >"$work/hist"; echo $?)" = 0 ] &&
        python3 - "$work/hist" <<'PY' || fail "history: $(cat "$work/hist")"
import json, sys
by_name = {e["name"]: e for e in json.load(open(sys.argv[1]))}
assert by_name["a-small.pdf"]["outcome"] == "saved", by_name
# Both stay pending for the next check: b-big with its own reason, c-small never tried.
big = by_name["b-big.pdf"]
assert big["outcome"] == "offered" and big["kind"] == "local_write", big
assert "No space left on device" in big["reason"] and "b-big.pdf" in big["reason"], big
small = by_name["c-small.pdf"]
assert small["outcome"] == "offered" and "reason" not in small, small
PY
    # With space again the next check fetches what was left in the box.
    curl -s -f -X DELETE "$admin/faults" >/dev/null
    rc=0
    HOME="$work/home-full" timeout 60 "$cli" check --device "$sim_device" --box full \
        --folder "$work/full-again" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" = 0 ] || fail "the check with space again exited $rc: $(cat "$work/err")"
    [ "$(ls "$work/full-again" | tr '\n' ' ')" = "b-big.pdf c-small.pdf " ] ||
        fail "with space again the folder holds: $(ls -a "$work/full-again")"
    [ "$(stat -c %s "$work/full-again/b-big.pdf" 2>/dev/null)" = 2000000 ] ||
        fail "b-big.pdf is not whole: $(ls -la "$work/full-again") $(cat "$work/out" "$work/err")"
else
    echo "SKIP [$case_name]: no mount namespace here"
fi

if [ "$failed" = 0 ]; then
    echo "PASS"
fi
exit "$failed"
