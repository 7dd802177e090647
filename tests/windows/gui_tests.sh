#!/usr/bin/env bash
# The main window's Windows look (pellora_windows_gui_tests.exe), under Wine in a fresh prefix
# on a display of its own.
# Usage: tests/windows/gui_tests.sh <build-dir> [gtest arguments]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:?usage: $0 <build-dir> [gtest arguments]}"
if [ -z "${DISPLAY:-}" ]; then
    command -v xvfb-run >/dev/null || { echo "gui_tests: no DISPLAY and no xvfb-run" >&2; exit 1; }
    exec timeout -k 10 300 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
shift
EXE="$BUILD/bin/pellora_windows_gui_tests.exe"
[ -f "$EXE" ] || { echo "gui_tests: $EXE is missing" >&2; exit 1; }
# shellcheck source=tests/windows/wine-env.sh
source tests/windows/wine-env.sh
wine_setup
wine_run 240 "$EXE" "$@"
