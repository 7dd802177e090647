#!/usr/bin/env bash
# The Debian packages: configures and builds the tree as scripts/test's unit layer does (an
# optimised build, RelWithDebInfo, that cpack strips; sharing it saves a second full build),
# packs it with one `cpack -G DEB` into pellora-cli and pellora, has lintian check both (no error
# allowed; warnings are printed, but a missing manual page fails), and checks what each holds:
# pellora-cli the command-line program, its resources, manual page, bash completion, the systemd
# user unit and the user guide, with a Depends line free of wx and GTK and a program that links
# neither; pellora the window, its icon resource, the desktop entry, the icons and its manual
# page, depending on pellora-cli of the same version; no file in both. Then it unpacks each
# package into a temporary root of its own (nothing is installed on this machine) and checks
# there: the manual pages render without warnings and name the packaged version and every
# command; pellora-cli(1) and the user guide name every [[after_download]] kind and key and
# every key of the JSON output, as the sources have them; the user guide the pages and the unit
# point to is in pellora-cli; the completion, sourced into bash, completes commands, options,
# folders and keys; the MIT licence is each copyright file's; the unit passes
# `systemd-analyze --user verify` (this machine runs no user systemd instance to start it in);
# and, from pellora-cli's root alone, the packaged pellora-cli runs: --version, a check that
# downloads a document from the device simulator on loopback into a folder, and the unit's
# ExecStart line, set up with pellora-cli alone with the PIN in gnome-keyring, which downloads
# a document and ends with status 0 on SIGTERM. HOME is a temporary folder throughout.
#
#   tests/package/package_test.sh [build-dir]     (default build)
#
# Every process runs under `timeout`. Builds through ccache as scripts/test does.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build_dir="$(realpath -m "${1:-$root/build}")"
cd "$root"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1

. "$here/../lib/sim.sh"

for tool in cmake ninja ccache cpack lintian dpkg-deb dpkg-shlibdeps readelf python3 curl cmp \
    help2man man systemd-analyze identify dbus-launch gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

t0=$SECONDS
step() { echo "[$((SECONDS - t0))s] $*"; }

# --- build and pack -----------------------------------------------------------------------------
step "configure and build $build_dir"
mkdir -p "$build_dir"
timeout -k 10 300 cmake -S . -B "$build_dir" -G Ninja -DPELLORA_BUILD_GUI=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    >"$build_dir.configure.log" 2>&1 ||
    { cat "$build_dir.configure.log"; fail "configure"; }
timeout -k 10 3600 cmake --build "$build_dir" -j "$(nproc)" || fail "build"

step "cpack"
rm -f "$build_dir"/*.deb
(cd "$build_dir" && timeout -k 10 600 cpack -G DEB >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack"; }
debs=("$build_dir"/*.deb)
cli_debs=("$build_dir"/pellora-cli_*.deb)
gui_debs=("$build_dir"/pellora_*.deb)
if [ ${#debs[@]} -ne 2 ] || [ ! -f "${cli_debs[0]}" ] || [ ! -f "${gui_debs[0]}" ]; then
    fail "cpack made not the two packages pellora-cli and pellora: ${debs[*]}"
fi
cli_deb="${cli_debs[0]}"
gui_deb="${gui_debs[0]}"
version="$(dpkg-deb -f "$cli_deb" Version)"
for deb in "$cli_deb" "$gui_deb"; do
    step "$(basename "$deb"): $(stat -c %s "$deb") bytes"
    dpkg-deb -f "$deb" Package Version Architecture Depends Recommends
done
[ "$(dpkg-deb -f "$gui_deb" Version)" = "$version" ] ||
    fail "pellora's version is not pellora-cli's $version"

# --- lintian ------------------------------------------------------------------------------------
step "lintian"
# Both at once, so that the checks of packages from one source run too. Exit status 1 means an
# error-level tag (or a failed check); the tags tell which.
rc=0
timeout -k 10 600 lintian --pedantic "$cli_deb" "$gui_deb" >"$work/lintian.out" 2>&1 || rc=$?
grep -v '^running with root privileges' "$work/lintian.out" || true
! grep -q '^E: ' "$work/lintian.out" || fail "lintian reports errors"
! grep -E '^[EWIP]: .*(no-manual-page|manpage-|bash-completion|systemd-)' "$work/lintian.out" ||
    fail "lintian finds fault with the manual pages, the completion or the unit"
[ "$rc" -eq 0 ] || [ "$rc" -eq 2 ] || fail "lintian exited with status $rc"

# --- contents -----------------------------------------------------------------------------------
step "contents"
# The files of each package, without its folders.
dpkg-deb -c "$cli_deb" | awk '{ print $NF }' | sed 's|^\./||' | grep -v '/$' | sort >"$work/cli.files"
dpkg-deb -c "$gui_deb" | awk '{ print $NF }' | sed 's|^\./||' | grep -v '/$' | sort >"$work/gui.files"
unit=usr/lib/systemd/user/pellora-watch.service
completion=usr/share/bash-completion/completions/pellora-cli
guide=usr/share/doc/pellora-cli/user-guide.md
for file in usr/bin/pellora-cli usr/share/pellora/resources/appinfo.ini \
    usr/share/doc/pellora-cli/copyright usr/share/doc/pellora-cli/changelog.gz "$guide" \
    usr/share/man/man1/pellora-cli.1.gz "$completion" "$unit"; do
    grep -qxF "$file" "$work/cli.files" || fail "pellora-cli has no $file"
done
for file in usr/bin/pellora usr/share/pellora/resources/icon.ico \
    usr/share/applications/pellora.desktop \
    usr/share/icons/hicolor/{16x16,32x32,64x64,128x128,256x256}/apps/pellora.png \
    usr/share/icons/hicolor/scalable/apps/pellora.svg usr/share/doc/pellora/copyright \
    usr/share/doc/pellora/changelog.gz usr/share/man/man1/pellora.1.gz; do
    grep -qxF "$file" "$work/gui.files" || fail "pellora has no $file"
done
# dpkg refuses to install a package whose file another one holds.
both="$(comm -12 "$work/cli.files" "$work/gui.files")"
[ -z "$both" ] || fail "in both packages: $(paste -sd ' ' <<<"$both")"

step "dependencies"
# pellora-cli's Depends line is dpkg-shlibdeps' (libc6 at least), without a wx or GTK library;
# below, the program itself is seen to link none, so that the line cannot hide one.
gui_libs='(^|[ ,])lib(wx|gtk|gdk)'
cli_depends="$(dpkg-deb -f "$cli_deb" Depends)"
grep -q 'libc6' <<<"$cli_depends" || fail "pellora-cli's Depends has no libraries: '$cli_depends'"
! grep -Eq "$gui_libs" <<<"$cli_depends" ||
    fail "pellora-cli depends on a GUI library: '$cli_depends'"
gui_depends="$(dpkg-deb -f "$gui_deb" Depends)"
sed 's/, /\n/g' <<<"$gui_depends" | grep -qxF "pellora-cli (= $version)" ||
    fail "pellora does not depend on pellora-cli (= $version): '$gui_depends'"
recommends="$(dpkg-deb -f "$cli_deb" Recommends)"
grep -qF "gnome-keyring | keepassxc" <<<"$recommends" ||
    fail "pellora-cli does not recommend a Secret Service provider: '$recommends'"
recommends="$(dpkg-deb -f "$gui_deb" Recommends)"
grep -qF xdg-utils <<<"$recommends" || fail "pellora does not recommend xdg-utils: '$recommends'"
grep -qx "Version = $version" <(dpkg-deb --fsys-tarfile "$cli_deb" |
    tar -xO ./usr/share/pellora/resources/appinfo.ini | tr -d '\r') ||
    fail "appinfo.ini does not name version $version"

# --- the packaged programs ----------------------------------------------------------------------
# Each package in a root of its own: what pellora-cli does below, it does without pellora.
cliroot="$work/cli-root"
guiroot="$work/gui-root"
timeout -k 10 60 dpkg-deb -x "$cli_deb" "$cliroot"
timeout -k 10 60 dpkg-deb -x "$gui_deb" "$guiroot"
for program in "$cliroot/usr/bin/pellora-cli" "$guiroot/usr/bin/pellora"; do
    # Stripped: no symbol table left.
    ! readelf -S "$program" | grep -q '\.symtab' || fail "$program is not stripped"
done
cli="$cliroot/usr/bin/pellora-cli"
needed="$(readelf -d "$cli" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')"
[ -n "$needed" ] || fail "readelf lists no library pellora-cli needs"
! grep -Eq "$gui_libs" <<<"$needed" || fail "pellora-cli links a GUI library: $needed"

step "icons"
for size in 128 256; do
    icon="$guiroot/usr/share/icons/hicolor/${size}x$size/apps/pellora.png"
    got="$(identify -format '%wx%h' "$icon")"
    [ "$got" = "${size}x$size" ] || fail "the ${size} px icon is $got"
done

step "copyright"
# Each DEP-5 file's licence paragraph is LICENSE after its copyright line, word for word.
for copyright in "$cliroot/usr/share/doc/pellora-cli/copyright" \
    "$guiroot/usr/share/doc/pellora/copyright"; do
    grep -qx 'License: Expat' "$copyright" || fail "$copyright names no Expat (MIT) licence"
    grep -qx 'Copyright: 2026 The Pellora developers' "$copyright" ||
        fail "$copyright lacks the developers' copyright"
    diff <(sed -n '/^Permission is hereby granted/,$p' LICENSE) \
        <(sed -n '/^License: Expat$/,$p' "$copyright" | sed -n '/^ Permission/,$p' |
            sed -e 's/^ \.$//' -e 's/^ //') >"$work/licence.diff" ||
        { cat "$work/licence.diff"; fail "$copyright: the licence text is not LICENSE's"; }
done

step "manual pages"
# Rendered as man shows them, with groff's warnings on; each names the packaged version and
# pellora-cli's lists every command its --help lists.
for page in pellora pellora-cli; do
    root_of_page="$guiroot"
    [ "$page" = pellora ] || root_of_page="$cliroot"
    rc=0
    LC_ALL=C.UTF-8 MANWIDTH=100 timeout -k 5 30 man --warnings -l \
        "$root_of_page/usr/share/man/man1/$page.1.gz" >"$work/$page.txt" 2>"$work/$page.err" ||
        rc=$?
    [ "$rc" -eq 0 ] && [ ! -s "$work/$page.err" ] ||
        { cat "$work/$page.err"; fail "man could not render $page(1) cleanly (status $rc)"; }
    grep -q "^NAME" "$work/$page.txt" && grep -q "^       $page - " "$work/$page.txt" ||
        fail "$page(1) has no NAME line for $page"
    grep -q "$page $version" "$work/$page.txt" || fail "$page(1) does not name version $version"
done
commands="$(timeout -k 5 30 env HOME="$work/home" "$cli" --help |
    sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\).*/\1/p' | paste -sd ' ')"
[ -n "$commands" ] || fail "pellora-cli --help lists no commands"
for command in $commands; do
    grep -q "^   pellora-cli $command " "$work/pellora-cli.txt" ||
        fail "pellora-cli(1) does not describe the command $command"
done
for section in "EXIT STATUS" ENVIRONMENT FILES COMMANDS; do
    grep -q "^$section" "$work/pellora-cli.txt" || fail "pellora-cli(1) has no $section section"
done

step "documentation of the actions and the JSON output"
# Every [[after_download]] kind and key the configuration reader takes, every key a command's
# --json prints and every event of watch --json, as the sources name them, is a word of
# pellora-cli(1) and of the packaged user guide: a key added without its documentation fails.
kinds="$(grep -o 'HandoffKind::[a-z0-9_]*, "[a-z0-9_]*"' src/config/handoff_config.cpp |
    sed 's/.*"\([a-z0-9_]*\)"/\1/' | paste -sd ' ')"
keys="$(grep -o 'get<[^(]*(table, "[a-z0-9_]*"' src/config/handoff_config.cpp |
    sed 's/.*"\([a-z0-9_]*\)"/\1/' | paste -sd ' ')"
json_keys="$( (
    cat src/cli/check_command.cpp src/cli/cli_common.cpp src/cli/handoff_commands.cpp \
        src/cli/watch_command.cpp src/cli/history_command.cpp src/cli/list_command.cpp
    sed -n '/^void print_status_json/,/^}/p' src/cli/setup_commands.cpp
    sed -n '/^nlohmann::ordered_json history_entry_json/,/^}/p' src/download/history.cpp
) | grep -oE '\{"[a-z0-9_]+",|\["[a-z0-9_]+"\]|stamped\("[a-z0-9_]+"\)|\{"event", "[a-z0-9_]+"\}' |
    sed -E 's/.*"([a-z0-9_]+)"[^"]*$/\1/' | sort -u | paste -sd ' ')"
[ -n "$kinds" ] && [ -n "$keys" ] && [ -n "$json_keys" ] ||
    fail "no kinds, keys or JSON keys found in the sources"
for document in "$work/pellora-cli.txt" "$cliroot/$guide"; do
    missing=()
    for word in $kinds $keys $json_keys; do
        grep -qw -- "$word" "$document" || missing+=("$word")
    done
    [ ${#missing[@]} -eq 0 ] || fail "$(basename "$document") does not name: ${missing[*]}"
done
for section in "AFTER THE DOWNLOAD" "JSON OUTPUT"; do
    grep -q "^$section" "$work/pellora-cli.txt" || fail "pellora-cli(1) has no $section section"
done
# The guide the manual pages and the unit point to is where pellora-cli installs it.
for named in $(grep -oh '/usr/share/doc/[^ ]*user-guide\.md' "$work/pellora-cli.txt" \
    "$work/pellora.txt") $(sed -n 's|^Documentation=.*file://\([^ ]*\).*|\1|p' "$cliroot/$unit"); do
    [ -f "$cliroot$named" ] || fail "the manual pages or the unit name $named, not in pellora-cli"
done

step "bash completion"
dirs="$work/complete"
mkdir -p "$dirs/scans-a" "$dirs/scans-b"
: >"$dirs/scans-file"
# words before the cursor and the word at it | words the completion must offer | words it
# must not offer ("-": none)
cases=(
    "pellora-cli ch|check|-"
    "pellora-cli c|check config|-"
    "pellora-cli |$commands|-"
    "pellora-cli check --|--folder --device --box --pin-stdin --json|--yes"
    "pellora-cli -v watch --f|--folder|--device"
    "pellora-cli check --folder $dirs/sc|$dirs/scans-a $dirs/scans-b|$dirs/scans-file"
    "pellora-cli check --device 192.0.2.1 --j|--json|-"
    "pellora-cli trust --|--device --yes|--folder"
    "pellora-cli config |show get set|check"
    "pellora-cli config get connection.last_|connection.last_ip connection.last_box_name|-"
    "pellora-cli config set settings.download_f|settings.download_folder|-"
    "pellora-cli help w|watch|-"
    "pellora-cli status --|--json|--folder"
)
for case in "${cases[@]}"; do
    IFS='|' read -r line want unwanted <<<"$case"
    read -r -a words <<<"$line"
    [ "${line: -1}" != " " ] || words+=("")
    got="$(timeout -k 5 30 env -i HOME="$work/home" PATH=/usr/bin:/bin bash --norc --noprofile -c '
        . "$1"; shift
        function=$(complete -p pellora-cli | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        "$function" pellora-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"' completion "$cliroot/$completion" "${words[@]}")" ||
        fail "the completion failed on '$line'"
    for w in $want; do
        grep -qxF -- "$w" <<<"$got" ||
            fail "'$line<TAB>' offers no $w, only: $(tr '\n' ' ' <<<"$got")"
    done
    [ "$unwanted" = - ] && continue
    for w in $unwanted; do
        ! grep -qxF -- "$w" <<<"$got" || fail "'$line<TAB>' offers $w"
    done
done

step "pellora-cli --version"
out="$(timeout -k 10 30 "$cli" --version)" || fail "pellora-cli --version failed"
[ "$out" = "pellora-cli $version" ] || fail "pellora-cli --version printed '$out'"

step "device simulator"
# Automatic checks download only from PERSONAL boxes; the PIN comes from the environment, so
# that no credential store is asked.
pin=4711
sim_start tools/device-sim/pellora-device-sim --host 127.0.0.1 --port 0 --admin-port 0 \
    --box "demo:$pin:PERSONAL" --log-level WARNING
device="$sim_device"
admin="$sim_admin"

head -c 200000 /dev/urandom >"$work/scan-0001.pdf"
python3 - "$work/scan-0001.pdf" >"$work/scan.json" <<'PY'
import base64, json, sys
with open(sys.argv[1], "rb") as f:
    data = base64.b64encode(f.read()).decode()
print(json.dumps({"box": "demo", "fileName": "scan-0001.pdf", "content_base64": data}))
PY
timeout -k 5 20 curl -sf -X POST "$admin/scan" --data-binary @"$work/scan.json" >/dev/null ||
    fail "the simulator did not take the document"

step "pellora-cli check"
mkdir -p "$work/home" "$work/scans"
rc=0
timeout -k 10 120 env HOME="$work/home" PELLORA_PIN="$pin" "$cli" check --device "$device" --box demo \
    --folder "$work/scans" >"$work/check.out" 2>"$work/check.err" </dev/null || rc=$?
cat "$work/check.out"
if [ "$rc" -ne 0 ]; then
    cat "$work/check.err" >&2
    fail "pellora-cli check exited with status $rc"
fi
cmp "$work/scan-0001.pdf" "$work/scans/scan-0001.pdf" ||
    fail "the downloaded document differs from the one in the box"

step "systemd user unit"
exec_start="$(sed -n 's/^ExecStart=//p' "$cliroot/$unit")"
[ "$exec_start" = "/usr/bin/pellora-cli watch" ] || fail "the unit's ExecStart is '$exec_start'"
for line in Restart=on-failure WantedBy=default.target; do
    grep -qx "$line" "$cliroot/$unit" || fail "the unit has no $line"
done
! grep -Eiq '^[^#]*(PELLORA_PIN|pin=|password|token)' "$cliroot/$unit" ||
    fail "the unit holds a secret"
# As the user manager reads it, with the packaged program in place of /usr/bin/pellora-cli
# (nothing is installed here) and the packaged manual page for its Documentation=. Warnings
# (an unknown key, a value systemd cannot parse) leave the status 0, so any output fails.
mkdir -p "$work/unit" "$work/runtime"
chmod 700 "$work/runtime"
sed "s|/usr/bin/pellora-cli|$cli|g" "$cliroot/$unit" >"$work/unit/pellora-watch.service"
rc=0
XDG_RUNTIME_DIR="$work/runtime" MANPATH="$cliroot/usr/share/man" HOME="$work/home" \
    timeout -k 5 60 systemd-analyze --user verify "$work/unit/pellora-watch.service" \
    >"$work/verify.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] && [ ! -s "$work/verify.out" ] ||
    { cat "$work/verify.out"; fail "systemd-analyze --user verify: status $rc"; }

step "the unit's ExecStart, set up with pellora-cli alone"
# A new user's set-up with pellora-cli alone: device, box and folder with `config set` (the
# notification server stays off: it would listen on every interface), the PIN with `pin set`
# into the Secret Service of the session, here gnome-keyring on a private D-Bus session bus of
# this test, and `status` saying that a check can run. The unit's command then finds the PIN
# there, as under the user's systemd.
eval "$(timeout -k 5 30 dbus-launch --sh-syntax)"
at_exit 'kill "$DBUS_SESSION_BUS_PID" 2>/dev/null'
keyring="$work/keyring"
mkdir -p "$keyring/data" "$keyring/home"
# The password only unlocks this throw-away keyring. The daemon ends with the bus.
eval "$(head -c 24 /dev/urandom | base64 | timeout -k 5 30 env HOME="$keyring/home" \
    XDG_DATA_HOME="$keyring/data" XDG_RUNTIME_DIR="$work/runtime" \
    gnome-keyring-daemon --unlock --components=secrets)"
service_home="$work/service-home"
mkdir -p "$service_home" "$work/service-scans"
setup() {
    local input="$1"
    shift
    timeout -k 5 30 env -u PELLORA_PIN HOME="$service_home" "$cli" "$@" <<<"$input" \
        >"$work/setup.out" 2>&1 || { cat "$work/setup.out"; fail "pellora-cli $* failed"; }
}
for setting in "connection.last_ip $device" "connection.last_box_name demo" \
    "settings.download_folder $work/service-scans" \
    "settings.enable_scan_notification_server false"; do
    # shellcheck disable=SC2086 # key and value
    setup "" config set $setting
done
setup "$pin" pin set
setup "" status
head -c 150000 /dev/urandom >"$work/scan-0002.pdf"
python3 - "$work/scan-0002.pdf" >"$work/scan2.json" <<'PY'
import base64, json, sys
with open(sys.argv[1], "rb") as f:
    data = base64.b64encode(f.read()).decode()
print(json.dumps({"box": "demo", "fileName": "scan-0002.pdf", "content_base64": data}))
PY
timeout -k 5 20 curl -sf -X POST "$admin/scan" --data-binary @"$work/scan2.json" >/dev/null ||
    fail "the simulator did not take the second document"
read -r -a exec_words <<<"$exec_start"
exec_words[0]="$cliroot${exec_words[0]}"
# `timeout` passes the SIGTERM below on to the program, as systemd's stop sends it.
timeout -k 10 180 env -u PELLORA_PIN HOME="$service_home" "${exec_words[@]}" </dev/null \
    >"$work/watch.out" 2>"$work/watch.err" &
watch_pid=$!
at_exit 'kill "$watch_pid" 2>/dev/null'
for _ in $(seq 600); do
    [ -f "$work/service-scans/scan-0002.pdf" ] && break
    kill -0 "$watch_pid" 2>/dev/null || break
    sleep 0.1
done
[ -f "$work/service-scans/scan-0002.pdf" ] ||
    {
        cat "$work/watch.out" "$work/watch.err"
        fail "the unit's ExecStart saved no document within 60 s"
    }
kill -TERM "$watch_pid"
rc=0
wait "$watch_pid" || rc=$?
cat "$work/watch.out"
[ "$rc" -eq 0 ] ||
    { cat "$work/watch.err"; fail "pellora-cli watch ended with status $rc on SIGTERM, not 0"; }
cmp "$work/scan-0002.pdf" "$work/service-scans/scan-0002.pdf" ||
    fail "the document the service saved differs from the one in the box"
step "PASS"
