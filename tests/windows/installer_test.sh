#!/usr/bin/env bash
# Pellora-Setup.exe under Wine: a silent install with /IMMEDIATE=1 /PORT=8080 puts the program,
# its licence and the libraries' notices, its Start-menu shortcut and its Apps entry in place
# and leaves install_options.ini for the user; the installed program applies the options at its
# first start and removes the file; the installer writes only option values the program accepts,
# and no file without options;
# the silent uninstaller removes the program, the shortcut, the Apps entry and the start-up
# entry and keeps the user's configuration.
#
#   tests/windows/installer_test.sh <build-dir>
#
# <build-dir>/Pellora-Setup.exe is tested (installer/make-installer <build-dir> makes it).
# Runs itself in a network namespace of its own, since the installed program may open its
# notification server on every interface, and under xvfb-run when no display is set.
set -euo pipefail

[ $# -eq 1 ] || {
    echo "usage: $0 <build-dir>" >&2
    exit 2
}
build_dir="$(realpath -m "$1")"
here="$(cd "$(dirname "$0")" && pwd)"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ -z "${PELLORA_INSTALLER_TEST_NETNS:-}" ]; then
    ns=(unshare --net)
    [ "$(id -u)" -eq 0 ] || ns+=(--map-root-user)
    "${ns[@]}" true 2>/dev/null ||
        fail "'${ns[*]}' is not permitted here: the test needs it to keep the program" \
            "off the network"
    PELLORA_INSTALLER_TEST_NETNS=1 exec "${ns[@]}" "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
    exec timeout -k 10 300 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

for tool in wine wineserver; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
setup="$build_dir/Pellora-Setup.exe"
[ -f "$setup" ] || fail "no installer at $setup (run: bash installer/make-installer $1)"
version="$(tr -d '\r' <"$build_dir/bin/resources/appinfo.ini" |
    sed -n 's/^[[:space:]]*[Vv]ersion[[:space:]]*=[[:space:]]*//p' | head -n 1)"
[ -n "$version" ] || fail "no version in $build_dir/bin/resources/appinfo.ini"

# shellcheck source=tests/windows/wine-env.sh
. "$here/wine-env.sh"

t0=$(date +%s.%N)
elapsed() { awk -v from="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - from }'; }
step() { echo "[$(elapsed "$t0")s] $*"; }

# A home of its own: Wine links the user's folders and writes menu entries there.
home="$(mktemp -d /tmp/pellora-installer-test.XXXXXX)"
export HOME="$home"
step "Wine prefix"
wine_setup || {
    rm -rf "$home"
    fail "no Wine prefix"
}
cleanup() {
    local rc=$?
    wine_teardown
    wait 2>/dev/null || true
    rm -rf "$home"
    exit "$rc"
}
trap cleanup EXIT
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"

program_dir="$WINEPREFIX/drive_c/Program Files/Pellora"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Pellora.lnk"
data_dir="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Local/Pellora"
config="$data_dir/Pellora_config.toml"
options="$data_dir/install_options.ini"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pellora'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
win_program_dir='C:\Program Files\Pellora'
# The start-up entry as the program writes it when the tray option is on.
startup_command="\"$win_program_dir\\pellora.exe\" --startup"

# Runs the installer silently with the given options and waits for everything it started.
install() {
    local rc=0
    wine_run 60 "$setup" /S "$@" || rc=$?
    timeout -k 5 60 wineserver -w
    [ "$rc" -eq 0 ] || fail "the installer (options: ${*:-none}) exited with status $rc"
}

# The lines of an options file joined by ";", or "absent".
options_content() {
    if [ -e "$1" ]; then tr -d '\r' <"$1" | paste -sd ';'; else echo absent; fi
}

# The value of KEY in [SECTION] of the configuration file.
toml_value() {
    awk -v section="[$1]" -v key="$2" '
        /^\[/ { current = $0; next }
        current == section && index($0, key " = ") == 1 { print substr($0, length(key) + 4) }
    ' "$config"
}

# The values of a registry key as "name=data" lines; fails when the key does not exist.
reg_values() {
    wine_run 30 reg query "$1" 2>/dev/null | tr -d '\r' |
        awk -F '    ' 'NF >= 4 && $2 != "" { print $2 "=" $4 }'
    return "${PIPESTATUS[0]}"
}

# --- 1. install with options ------------------------------------------------------------------
step "silent install with /IMMEDIATE=1 /PORT=8080"
t_install=$(date +%s.%N)
install /IMMEDIATE=1 /PORT=8080
step "installed in $(elapsed "$t_install")s"

for f in pellora.exe uninstall.exe resources/appinfo.ini resources/icon.ico LICENSE.txt \
    THIRD-PARTY-NOTICES.txt; do
    [ -f "$program_dir/$f" ] || fail "no $f in $program_dir"
done
# The licence and the notices of the libraries inside the programs, as in the source tree.
root="$(cd "$here/../.." && pwd)"
for pair in LICENSE.txt:LICENSE THIRD-PARTY-NOTICES.txt:packaging/third-party-notices.txt; do
    tr -d '\r' <"$program_dir/${pair%%:*}" | cmp -s - "$root/${pair#*:}" ||
        fail "the installed ${pair%%:*} is not ${pair#*:}"
done
grep -q '^MIT License' "$program_dir/LICENSE.txt" || fail "LICENSE.txt is not the MIT licence"
cmp -s "$program_dir/pellora.exe" "$build_dir/bin/pellora.exe" ||
    fail "the installed pellora.exe differs from the build's"
[ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
tr -d '\0' <"$shortcut" | grep -qF 'Pellora\pellora.exe' ||
    fail "the Start-menu shortcut does not point at pellora.exe"

values="$(reg_values "$uninstall_key")" || fail "no Apps entry $uninstall_key"
expected_values=(
    "DisplayName=Pellora"
    "DisplayVersion=$version"
    "Publisher=Pellora"
    "DisplayIcon=$win_program_dir\\pellora.exe"
    "InstallLocation=$win_program_dir"
    "UninstallString=\"$win_program_dir\\uninstall.exe\""
    "QuietUninstallString=\"$win_program_dir\\uninstall.exe\" /S"
    "NoModify=0x1"
    "NoRepair=0x1"
)
for line in "${expected_values[@]}"; do
    grep -qxF "$line" <<<"$values" || fail "the Apps entry lacks $line; it holds:"$'\n'"$values"
done
size_kb=$(($(sed -n 's/^EstimatedSize=//p' <<<"$values")))
exe_kb=$(($(stat -c %s "$program_dir/pellora.exe") / 1024))
[ "$size_kb" -ge "$exe_kb" ] ||
    fail "EstimatedSize ${size_kb} KB is below the program's ${exe_kb} KB"

[ "$(options_content "$options")" = "[InstallOptions];immediate=1;port=8080" ] ||
    fail "install_options.ini in $data_dir holds '$(options_content "$options")'"

# --- 2. the first start applies the options ---------------------------------------------------
step "first start of the installed program"
[ ! -e "$config" ] || fail "a configuration exists before the first start"
wine_run 60 "$program_dir/pellora.exe" >"$home/first-start.out" 2>&1 &
program=$!
# The first check of the automatic download, which only the immediate option switches on at a
# first start, finds no device address and switches the service off again; that later save
# writes auto_download_status_on false. So the service shows in the log, not in the file.
service_stopped="Auto-download stopped due to invalid configuration."
# The immediate option turns the tray on, so the installed program (not a build tree) also
# writes its start-up entry, half a second after its window is built.
applied() {
    [ ! -e "$options" ] && [ -f "$config" ] && grep -qF "$service_stopped" "$home/first-start.out" &&
        [ "$(reg_values "$run_key" | sed -n 's/^Pellora=//p')" = "$startup_command" ]
}
for _ in $(seq 150); do
    applied && break
    kill -0 "$program" 2>/dev/null || break
    sleep 0.2
done
applied || {
    tail -n 50 "$home/first-start.out" >&2
    fail "the program did not apply the options: install_options.ini is" \
        "$(options_content "$options"); the log lacks '$service_stopped'," \
        "the sign of the automatic download that the immediate option starts; or the" \
        "start-up entry is '$(reg_values "$run_key" | sed -n 's/^Pellora=//p')'," \
        "not '$startup_command'"
}
timeout -k 5 20 wineserver -k || true
wait "$program" 2>/dev/null || true
for setting in enable_scan_notification_server=true use_tray_icon=true http_server_port=8080; do
    key="${setting%%=*}"
    [ "$(toml_value settings "$key")" = "${setting#*=}" ] ||
        fail "[settings] $key is '$(toml_value settings "$key")' after the first start," \
            "not ${setting#*=}"
done
cp "$config" "$home/config-after-start.toml"

# --- 3. which options reach the file ----------------------------------------------------------
# options | install_options.ini in the user's folder | beside the program ("-": not looked at)
cases=(
    "|absent|-"
    "/IMMEDIATE=yes /PORT=1023|absent|-"
    "/IMMEDIATE=1 /PORT=65536|[InstallOptions];immediate=1|-"
    # A configuration beside the program is the one the program uses: the options go there.
    "/PORT=65535|absent|[InstallOptions];port=65535"
    # Option names in any case; leading zeros are not octal. Left pending for the uninstaller.
    "/port=01024|[InstallOptions];port=1024|-"
)
for case in "${cases[@]}"; do
    IFS='|' read -r opts want_user want_beside <<<"$case"
    step "install with options '$opts'"
    rm -f "$options" "$program_dir/install_options.ini"
    [ "$want_beside" = - ] || : >"$program_dir/Pellora_config.toml"
    # shellcheck disable=SC2086 # the options are separate words
    install $opts
    got="$(options_content "$options")"
    [ "$got" = "$want_user" ] ||
        fail "options '$opts': install_options.ini in $data_dir is '$got', not '$want_user'"
    if [ "$want_beside" != - ]; then
        got="$(options_content "$program_dir/install_options.ini")"
        [ "$got" = "$want_beside" ] ||
            fail "options '$opts': install_options.ini beside the program is '$got'," \
                "not '$want_beside'"
        rm -f "$program_dir/Pellora_config.toml" "$program_dir/install_options.ini"
    fi
done
cmp -s "$config" "$home/config-after-start.toml" || fail "installing again changed $config"

# --- 4. uninstall -----------------------------------------------------------------------------
step "silent uninstall"
# The entry the first start wrote, written again in case that start was cut short.
wine_run 20 reg add "$run_key" /v Pellora /t REG_SZ /d "$startup_command" /f >/dev/null ||
    fail "could not write the start-up entry"
t_uninstall=$(date +%s.%N)
rc=0
wine_run 60 "$program_dir/uninstall.exe" /S || rc=$?
# The uninstaller hands over to a copy of itself and returns at once.
timeout -k 5 60 wineserver -w
[ "$rc" -eq 0 ] || fail "the uninstaller exited with status $rc"
step "uninstalled in $(elapsed "$t_uninstall")s"

[ ! -e "$program_dir" ] || fail "$program_dir is still there: $(ls -A "$program_dir")"
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is still there"
! reg_values "$uninstall_key" >/dev/null || fail "the Apps entry is still there"
! reg_values "$run_key" | grep -q '^Pellora=' || fail "the start-up entry is still there"
[ ! -e "$options" ] || fail "the pending install_options.ini is still there"
cmp -s "$config" "$home/config-after-start.toml" ||
    fail "the user's configuration did not survive the uninstall unchanged"

step "PASS"
