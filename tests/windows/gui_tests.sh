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
# Again on a screen at 150 % (144 DPI), where a size in pixels of 96 DPI cuts labels off.
if [ $# -eq 0 ]; then
    wine_run 60 reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null
    timeout -k 5 60 wineserver -w
    wine_run 120 "$EXE" --gtest_filter='WindowsLookTest.EveryControlIsWholeAtTheScreensScale'
fi
