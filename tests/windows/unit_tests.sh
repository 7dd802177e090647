#!/usr/bin/env bash
# The unit tests of the Windows build, run under Wine in a fresh prefix.
# Usage: tests/windows/unit_tests.sh <build-dir> [gtest arguments]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:?usage: $0 <build-dir> [gtest arguments]}"
shift
EXE="$BUILD/bin/pellora_unit_tests.exe"
[ -f "$EXE" ] || { echo "unit_tests: $EXE is missing" >&2; exit 1; }
# shellcheck source=tests/windows/wine-env.sh
source tests/windows/wine-env.sh
wine_setup
wine_run 900 "$EXE" "$@"
