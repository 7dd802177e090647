# Sourced by the Windows tests: a fresh Wine prefix of their own, removed on exit.
#   wine_setup          makes the prefix (about 10 s) and exports WINEPREFIX and friends
#   wine_run LIMIT ...  runs a command under Wine, ended after LIMIT seconds
#   wine_teardown       stops this prefix's wineserver and removes the prefix (the EXIT trap,
#                       unless the script has one)
# Wine needs a 64-bit-only prefix: Debian's wine64 has no 32-bit side.

wine_setup() {
    WINE_TMP="$(mktemp -d /tmp/pellora-wine.XXXXXX)"
    export WINEPREFIX="$WINE_TMP/prefix" WINEARCH=win64 WINEDEBUG=-all
    # No Mono or Gecko installer dialogs: Pellora needs neither.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    # A script with an exit trap of its own (tests/lib/sim.sh's) calls wine_teardown there.
    [ -n "$(trap -p EXIT)" ] || trap wine_teardown EXIT
    timeout -k 5 120 wine wineboot --init >"$WINE_TMP/wineboot.log" 2>&1 ||
        { cat "$WINE_TMP/wineboot.log"; echo "wine-env: wineboot failed" >&2; return 1; }
    timeout -k 5 60 wineserver -w
}

wine_run() {
    local limit="$1"
    shift
    timeout -k 5 "$limit" wine "$@"
}

# The Windows path (Z:\...) of a Linux path, for arguments Pellora reads as Windows paths.
wine_path() {
    printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"
}

wine_teardown() {
    if [ -n "${WINEPREFIX:-}" ]; then
        timeout -k 5 20 wineserver -k >/dev/null 2>&1 || true
    fi
    if [ -n "${WINE_TMP:-}" ]; then
        rm -rf "$WINE_TMP"
    fi
}
