#!/usr/bin/env bash
# "pellora --version" and "pellora --help" print and end with status 0, without a window: they
# must work with no display at all.
set -uo pipefail
exe="$1"
version="$2"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
failed=0
for arg in --version --help; do
    out="$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" timeout 20 "$exe" "$arg" 2>"$home/err")"
    rc=$?
    [ "$rc" -eq 0 ] || { echo "FAIL [$arg]: exit status $rc: $(cat "$home/err")"; failed=1; }
    case "$arg" in
    --version) want="pellora $version" ;;
    --help) want="Usage: pellora [--startup]" ;;
    esac
    printf '%s\n' "$out" | grep -qxF "$want" ||
        { echo "FAIL [$arg]: no line \"$want\" in: $out"; failed=1; }
    # Nothing of the program's start: no log set-up, no configuration written.
    [ -e "$home/.pellora/Pellora_config.toml" ] &&
        { echo "FAIL [$arg]: a configuration file was written"; failed=1; }
done
[ "$failed" -eq 0 ] || exit 1
echo "PASS"
