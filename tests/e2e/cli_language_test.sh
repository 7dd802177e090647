#!/usr/bin/env bash
# pellora-cli speaks the configured language ([config] language) in its own lines — status's
# rows, a check's saved file and summary, a box the device does not have, watch's start line —
# and says a missing box in its own words, never the window's ("button", "Register Scan Box").
#   tests/e2e/cli_language_test.sh PELLORA_CLI SIMULATOR
set -uo pipefail
# A Secret Service of its own unless the caller runs one (the e2e layer does).
if [ -z "${PELLORA_KEYRING_INNER:-}" ]; then
    exec "$(dirname "$0")/with-keyring" "$0" "$@"
fi
cli="$1"
sim_exe="$2"
. "$(dirname "$0")/../lib/sim.sh"
watcher=""
at_exit '[ -z "$watcher" ] || kill -KILL "$watcher" 2>/dev/null'
keep_going_after_failures
export HOME="$work/home"
mkdir -p "$HOME/.pellora"
unset DISPLAY PELLORA_PIN
conf="$HOME/.pellora/Pellora_config.toml"
run() { timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }

sim_start "$sim_exe" --box demo::PERSONAL --log-level WARNING
scan() { curl -s -f -X POST "$sim_admin/scan" -d "{\"box\":\"demo\",\"fileName\":\"$1\",\"content\":\"x\",\"notify\":false}" >/dev/null; }
# LANGUAGE FOLDER: the configuration of a case.
configure() {
    cat >"$conf" <<TOML
[config]
language = "$1"
[connection]
last_ip = "$sim_device"
last_box_name = "demo"
[settings]
download_folder = "$2"
enable_scan_notification_server = false
auto_download_interval_minutes = 5
TOML
}
has_line() { grep -qxF -- "$2" "$work/$1" || fail "no line '$2' in $1: $(cat "$work/out" "$work/err")"; }
no_window_words() {
    ! grep -qiE "button|Register Scan Box|스캔함 등록|버튼" "$work/out" "$work/err" ||
        fail "the window's words: $(cat "$work/out" "$work/err")"
}

# language, then the lines expected: status's box row, its ready line, the saved file, the
# check's summary, the missing box, watch's start line, a check without a box name and
# status's problem then.
cases=(
    "en|Scan box:          demo|Ready: a check can run.|Saved %F/a.pdf|1 saved in %F|the box 'nobox' does not exist on the device — register it with: pellora-cli register --box nobox|Watching box 'demo' on $sim_device: a check every 5 min; scan notifications are off (settings.enable_scan_notification_server). Automatic checks download from PERSONAL boxes only.|pellora-cli: a scan box name is required (give --box, or set it with: pellora-cli config set connection.last_box_name NAME)|Problem: Scan box: none is configured (pellora-cli config set connection.last_box_name NAME)"
    "ko|스캔함:            demo|준비됨: 확인을 실행할 수 있습니다.|저장함: %F/a.pdf|1개를 %F에 저장했습니다.|장치에 스캔함 'nobox'이(가) 없습니다 — 다음 명령으로 등록하세요: pellora-cli register --box nobox|스캔함 'demo' ($sim_device) 감시 중: 5분마다 확인; 스캔 알림은 꺼져 있습니다 (settings.enable_scan_notification_server). 자동 확인은 PERSONAL 스캔함에서만 다운로드합니다.|pellora-cli: 스캔함 이름이 필요합니다 (--box를 주거나 다음으로 설정하세요: pellora-cli config set connection.last_box_name NAME)|문제: 스캔함: 설정되지 않았습니다 (pellora-cli config set connection.last_box_name NAME)"
)
for c in "${cases[@]}"; do
    IFS='|' read -r lang box_row ready saved summary no_box watching no_name no_name_status <<<"$c"
    case_name="$lang"
    folder="$work/scans-$lang"
    mkdir -p "$folder"
    configure "$lang" "$folder"
    [ "$(run status)" = 0 ] || fail "status: $(cat "$work/out" "$work/err")"
    has_line out "$box_row"
    has_line out "$ready"
    no_window_words

    scan a.pdf
    [ "$(run check)" = 0 ] || fail "check: $(cat "$work/err")"
    has_line out "${saved//%F/$folder}"
    has_line out "${summary//%F/$folder}"

    [ "$(run check --box nobox)" = 1 ] || fail "a check of a box the device lacks: $(cat "$work/err")"
    has_line err "$no_box"
    no_window_words

    timeout 60 "$cli" watch >"$work/out" 2>"$work/err" </dev/null &
    watcher=$!
    for _ in $(seq 100); do [ -s "$work/err" ] && break; sleep 0.1; done
    kill -TERM "$(pgrep -P "$watcher" -x pellora-cli)" 2>/dev/null
    wait "$watcher"
    watcher=""
    sed -i -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} //' "$work/err"  # the watch's timestamps
    has_line err "$watching"
    no_window_words

    sed -i '/^last_box_name/d' "$conf"
    [ "$(run check)" = 2 ] || fail "a check without a box name: $(cat "$work/err")"
    has_line err "$no_name"
    ! grep -q "Scan Box Name\|스캔함 이름:" "$work/err" || fail "the window's field: $(cat "$work/err")"
    [ "$(run status)" = 1 ] || fail "status without a box name: $(cat "$work/out" "$work/err")"
    has_line err "$no_name_status"
done

exit "$failed"
