#!/usr/bin/env bash
# Pellora-Setup.exe under Wine: a silent install with /IMMEDIATE=1 /PORT=8080 puts the program,
# its licence and the libraries' notices, its Start-menu shortcuts and its Apps entry in place,
# adds the program folder to the user's PATH and leaves install_options.ini for the user; the
# installed program applies the options at its first start and removes the file; the installer
# writes only option values the program accepts, and no file without options; installing again
# leaves the folder on the PATH once;
# the silent uninstaller removes the program, the shortcuts, the Apps entry, the start-up entry
# and the PATH entry and keeps the user's configuration, history, log and stored PIN; with
# /REMOVEDATA it removes those too, and never the downloads;
# the PATH entry in a table of PATHs (absent, REG_SZ, ending in ";", /PATH=0, the folder there
# already in another spelling, a neighbour with a longer name, too long to edit): every other
# entry and the value's type come back unchanged after the uninstall;
# the installer in Korean on a Korean system and in English on others, the silent one too, and
# its Command Prompt shortcut a console in which pellora-cli runs without the PATH entry.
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
    exec timeout -k 10 600 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

for tool in wine wineserver localedef python3; do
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

user="${USER:-$(id -un)}"
program_dir="$WINEPREFIX/drive_c/Program Files/Pellora"
start_menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
shortcut="$start_menu/Pellora.lnk"
cli_shortcut_english="$start_menu/Pellora Command Prompt.lnk"
cli_shortcut_korean="$start_menu/Pellora 명령 프롬프트.lnk"
data_dir="$WINEPREFIX/drive_c/users/$user/AppData/Local/Pellora"
config="$data_dir/Pellora_config.toml"
options="$data_dir/install_options.ini"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pellora'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
product_key='HKLM\Software\Pellora'
environment_key='HKCU\Environment'
# Wine keeps the Credential Manager's generic entries as keys named "Generic: <target>" here;
# Pellora names its entries "Pellora:<account>".
credential_key='HKCU\Software\Wine\Credential Manager'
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

# Runs the uninstaller silently with the given options and waits for it.
uninstall() {
    local rc=0
    wine_run 60 "$program_dir/uninstall.exe" /S "$@" || rc=$?
    # The uninstaller hands over to a copy of itself and returns at once.
    timeout -k 5 60 wineserver -w
    [ "$rc" -eq 0 ] || fail "the uninstaller (options: ${*:-none}) exited with status $rc"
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

# The user's PATH as "TYPE value", or "absent".
user_path() {
    local out
    out="$(wine_run 30 reg query "$environment_key" /v Path 2>/dev/null | tr -d '\r')" || {
        echo absent
        return
    }
    sed -n 's/^    Path    \(REG_[A-Z_]*\)    /\1 /p' <<<"$out"
}

# Sets the user's PATH to "TYPE value", or removes it for "absent".
set_user_path() {
    if [ "$1" = absent ]; then
        wine_run 30 reg delete "$environment_key" /v Path /f >/dev/null 2>&1 || true
    else
        wine_run 30 reg add "$environment_key" /v Path /t "${1%% *}" /d "${1#* }" /f >/dev/null ||
            fail "could not set the PATH to '$1'"
    fi
    [ "$(user_path)" = "$1" ] || fail "the PATH reads back as '$(user_path)', not '$1'"
}

# The Credential Manager entries Pellora wrote, one target name a line.
pellora_credentials() {
    wine_run 30 reg query "$credential_key" 2>/dev/null | tr -d '\r' |
        sed -n 's/^.*\\Generic: \(Pellora:.*\)$/\1/p'
}

# The fields of a shell link (.lnk) as "name=value" lines: target, description, working_dir,
# arguments, icon.
lnk_fields() {
    python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
flags = struct.unpack_from("<I", d, 0x14)[0]
pos = 0x4C
if flags & 0x1:  # an item id list
    pos += 2 + struct.unpack_from("<H", d, pos)[0]
if flags & 0x2:  # link info, with the target's local path
    size, base = struct.unpack_from("<I", d, pos)[0], struct.unpack_from("<I", d, pos + 16)[0]
    print("target=" + d[pos + base:d.index(b"\0", pos + base)].decode("latin-1"))
    pos += size
for bit, name in ((0x4, "description"), (0x8, "relative_path"), (0x10, "working_dir"),
                  (0x20, "arguments"), (0x40, "icon")):
    if flags & bit:
        n = struct.unpack_from("<H", d, pos)[0]
        print(name + "=" + d[pos + 2:pos + 2 + 2 * n].decode("utf-16-le").rstrip("\0"))
        pos += 2 + 2 * n
PY
}

# --- 1. install with options ------------------------------------------------------------------
# Entries before the installer's, one with a variable that must stay unexpanded.
sentinel_path="REG_EXPAND_SZ %USERPROFILE%\\bin;Z:\\sentinel"
set_user_path "$sentinel_path"
step "silent install with /IMMEDIATE=1 /PORT=8080"
t_install=$(date +%s.%N)
install /IMMEDIATE=1 /PORT=8080
step "installed in $(elapsed "$t_install")s"

for f in pellora.exe pellora-cli.exe uninstall.exe resources/appinfo.ini resources/icon.ico \
    LICENSE.txt THIRD-PARTY-NOTICES.txt; do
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
[ -f "$cli_shortcut_english" ] || fail "no Command Prompt shortcut at $cli_shortcut_english"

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
[ "$(user_path)" = "$sentinel_path;$win_program_dir" ] ||
    fail "the PATH is '$(user_path)', not '$sentinel_path;$win_program_dir'"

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
# A PIN in the Credential Manager and a history beside the log: the uninstall keeps them all.
# No printer answers there, so the PIN is stored untried.
printf '73519\n' | wine_run 60 "$program_dir/pellora-cli.exe" pin set --no-check --device 127.0.0.1:8443 \
    --box scans >"$home/pin.out" 2>&1 || {
    cat "$home/pin.out" >&2
    fail "pin set failed"
}
[ "$(pellora_credentials)" = "Pellora:127.0.0.1:8443-scans" ] ||
    fail "the Credential Manager holds '$(pellora_credentials)' after pin set"
python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("create table t (x)")' \
    "$data_dir/history.sqlite3"
[ -s "$data_dir/pellora.log" ] || fail "the first start wrote no log in $data_dir"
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
[ "$(user_path)" = "$sentinel_path;$win_program_dir" ] ||
    fail "after installing again the PATH is '$(user_path)'"

# --- 4. uninstall -----------------------------------------------------------------------------
step "silent uninstall"
# The entry the first start wrote, written again in case that start was cut short.
wine_run 20 reg add "$run_key" /v Pellora /t REG_SZ /d "$startup_command" /f >/dev/null ||
    fail "could not write the start-up entry"
t_uninstall=$(date +%s.%N)
uninstall
step "uninstalled in $(elapsed "$t_uninstall")s"

[ ! -e "$program_dir" ] || fail "$program_dir is still there: $(ls -A "$program_dir")"
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is still there"
[ ! -e "$cli_shortcut_english" ] || fail "the Command Prompt shortcut is still there"
! reg_values "$uninstall_key" >/dev/null || fail "the Apps entry is still there"
! reg_values "$product_key" >/dev/null || fail "$product_key is still there"
! reg_values "$run_key" | grep -q '^Pellora=' || fail "the start-up entry is still there"
[ ! -e "$options" ] || fail "the pending install_options.ini is still there"
cmp -s "$config" "$home/config-after-start.toml" ||
    fail "the user's configuration did not survive the uninstall unchanged"
for f in history.sqlite3 pellora.log; do
    [ -s "$data_dir/$f" ] || fail "the uninstall removed the user's $f"
done
[ "$(pellora_credentials)" = "Pellora:127.0.0.1:8443-scans" ] ||
    fail "after the uninstall the Credential Manager holds '$(pellora_credentials)'"
[ "$(user_path)" = "$sentinel_path" ] || fail "after the uninstall the PATH is '$(user_path)'"

# --- 5. uninstall with /REMOVEDATA ------------------------------------------------------------
step "install, then uninstall with /REMOVEDATA"
install
downloads="$WINEPREFIX/drive_c/users/$user/Downloads"
mkdir -p "$downloads"
echo scan >"$downloads/kept.pdf"
uninstall /REMOVEDATA
[ ! -e "$data_dir" ] || fail "$data_dir is still there: $(ls -A "$data_dir")"
[ -z "$(pellora_credentials)" ] ||
    fail "after /REMOVEDATA the Credential Manager still holds '$(pellora_credentials)'"
[ ! -e "$program_dir" ] || fail "$program_dir is still there: $(ls -A "$program_dir")"
[ "$(cat "$downloads/kept.pdf")" = scan ] || fail "/REMOVEDATA touched the downloads"
# A configuration beside the program is the one the programs use: /REMOVEDATA removes it, and
# with it the program folder that it alone kept.
step "uninstall with /REMOVEDATA, the configuration beside the program"
install
cp "$home/config-after-start.toml" "$program_dir/Pellora_config.toml"
uninstall /REMOVEDATA
[ ! -e "$program_dir" ] || fail "$program_dir is still there: $(ls -A "$program_dir")"

# --- 6. the user's PATH -----------------------------------------------------------------------
long_entries="$(printf 'Z:\\long-entry-%03d;' $(seq 70))Z:\\end"
# PATH before | options | PATH installed ("=": as before) | PATH uninstalled ("=": as before)
path_cases=(
    "absent||REG_EXPAND_SZ $win_program_dir|="
    # The end of the PATH as it was: the entry goes before its last ";".
    "REG_SZ Z:\\sentinel;||REG_SZ Z:\\sentinel;$win_program_dir;|="
    "REG_EXPAND_SZ Z:\\sentinel|/PATH=0|=|="
    # There already in another spelling: not added again; the uninstall takes it out.
    "REG_SZ Z:\\a;\"c:\\program files\\pellora\\\";Z:\\b||=|REG_SZ Z:\\a;Z:\\b"
    # A neighbour whose name starts with the folder's stays.
    "REG_SZ $win_program_dir Tools;Z:\\sentinel||REG_SZ $win_program_dir Tools;Z:\\sentinel;$win_program_dir|="
    # An unknown value warns and keeps the default.
    "REG_SZ Z:\\sentinel|/path=yes|REG_SZ Z:\\sentinel;$win_program_dir|="
    # Longer than the installer can read whole: left as it is, not cut short.
    "REG_SZ $long_entries||=|="
)
for case in "${path_cases[@]}"; do
    IFS='|' read -r before opts want_installed want_uninstalled <<<"$case"
    [ "$want_installed" != = ] || want_installed="$before"
    [ "$want_uninstalled" != = ] || want_uninstalled="$before"
    step "PATH '${before:0:50}' with options '$opts'"
    set_user_path "$before"
    # shellcheck disable=SC2086 # the options are separate words
    install $opts
    [ "$(user_path)" = "$want_installed" ] ||
        fail "PATH '$before', options '$opts': installed, it is '$(user_path)'," \
            "not '$want_installed'"
    uninstall
    [ "$(user_path)" = "$want_uninstalled" ] ||
        fail "PATH '$before', options '$opts': uninstalled, it is '$(user_path)'," \
            "not '$want_uninstalled'"
done

# --- 7. the installer's language and the Command Prompt shortcut ------------------------------
# Locales of the test's own, so that the machine needs none installed.
export LOCPATH="$home/locale"
mkdir -p "$LOCPATH"
for locale in ko_KR de_DE; do
    # localedef warns about some source files and then exits non-zero; the folder decides.
    localedef -i "$locale" -f UTF-8 "$LOCPATH/$locale.UTF-8" >/dev/null 2>&1 || true
    [ -d "$LOCPATH/$locale.UTF-8" ] || fail "could not build the locale $locale.UTF-8"
done
# locale | the installer's language (Windows language id) | Command Prompt shortcut | its text
language_cases=(
    "ko_KR.UTF-8|1042|$cli_shortcut_korean|pellora-cli를 바로 실행할 수 있는 명령 프롬프트"
    # A language the installer does not have: English.
    "de_DE.UTF-8|1033|$cli_shortcut_english|A command prompt in which pellora-cli runs"
)
for case in "${language_cases[@]}"; do
    IFS='|' read -r locale want_language want_shortcut want_description <<<"$case"
    step "install on a $locale system"
    set_user_path "REG_SZ Z:\\sentinel"
    # Without the PATH entry, so that only the shortcut can make pellora-cli reachable.
    LC_ALL="$locale" install /PATH=0
    got="$(reg_values "$product_key" | sed -n 's/^Installer Language=//p')" || got=none
    [ "$got" = "$want_language" ] ||
        fail "on a $locale system the installer ran in language '$got', not $want_language"
    found="$(cd "$start_menu" && LC_ALL=C ls -- *.lnk | paste -sd ";")"
    [ "$found" = "$(basename "$want_shortcut");Pellora.lnk" ] ||
        fail "on a $locale system the Start menu holds $found, not $(basename "$want_shortcut")"
    fields="$(lnk_fields "$want_shortcut")"
    grep -qxF "description=$want_description" <<<"$fields" ||
        fail "the Command Prompt shortcut's fields on a $locale system:"$'\n'"$fields"
    target="$(sed -n 's/^target=//p' <<<"$fields")"
    arguments="$(sed -n 's/^arguments=//p' <<<"$fields")"
    # Typed into a console, the shortcut's command line reaches cmd.exe as it is; at the end of
    # its input the shortcut's console shows its prompt, which names its folder, and ends.
    printf '"%s" %s\r\n' "$target" "$arguments" |
        LC_ALL="$locale" wine_run 60 cmd.exe >"$home/console.out" 2>&1 ||
        fail "the Command Prompt shortcut's command failed: $(cat "$home/console.out")"
    tr -d '\r' <"$home/console.out" | grep -q '^Usage: pellora-cli' ||
        fail "the Command Prompt shortcut did not run pellora-cli --help:" \
            "$(cat "$home/console.out")"
    tr -d '\r' <"$home/console.out" | grep -qixF "C:\\users\\$user>" ||
        fail "the Command Prompt shortcut's console is not in the user's folder:" \
            "$(cat "$home/console.out")"
    [ "$(user_path)" = "REG_SZ Z:\\sentinel" ] || fail "/PATH=0 changed the PATH to '$(user_path)'"
    LC_ALL="$locale" uninstall
    [ ! -e "$want_shortcut" ] || fail "the uninstall left $(basename "$want_shortcut")"
done

step "PASS"
