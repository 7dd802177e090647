#!/usr/bin/env bash
# The layer table of docs/ARCHITECTURE.md as a check: every project header a source under src/
# includes lies in a folder its own layer may include, and no core layer includes wx.
# Usage: layer_includes_test.sh SRC_DIR
set -uo pipefail
src="${1:?usage: layer_includes_test.sh SRC_DIR}"

# What each folder may include besides itself (support/platform counts as support).
declare -A allowed=(
    [support]=""
    [net]="support"
    [config]="support i18n"
    [i18n]="support"
    [device]="support net i18n"
    [download]="support net config i18n device"
    [server]="support net config i18n device download"
    [discovery]="support net device"
    [setup]="support net config i18n device download server"
    [session]="support net config i18n device download server"
    [app]="support net config i18n device download server discovery setup session"
    [cli]="support net config i18n device download server discovery setup session"
)
core="support net config i18n device download server discovery setup session"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A new folder needs a row here (and in the architecture's table) before it can be checked.
for dir in "$src"/*/; do
    layer="$(basename "$dir")"
    [ -n "${allowed[$layer]+set}" ] || fail "src/$layer has no row in the layer table"
done

# One file's includes against its layer's row.
check_file() {
    local layer="$1" file="$2" rel="${2#"$src"/}" may=" $1 ${allowed[$1]} " is_core=0 line target top
    case " $core " in *" $layer "*) is_core=1 ;; esac
    # "path" or <path> after #include, indented or not, with its line number.
    while IFS=: read -r line target; do
        case "$target" in
            *..*) fail "$rel:$line includes '$target' by a relative path" ;;
            wx/* | wx.h | \<wx/* | \<wx.h)
                [ "$is_core" = 0 ] || fail "$rel:$line includes '${target#<}': the core never includes wx"
                ;;
            \<*) ;; # a system's or library's header (<net/if.h>, <boost/...>) is not ruled here
            */*)
                top="${target%%/*}"
                # Only the project's own folders.
                [ -n "${allowed[$top]+set}" ] || continue
                case "$may" in
                    *" $top "*) ;;
                    *) fail "$rel:$line includes '$target': $layer/ may include only ${allowed[$layer]:-support/}" ;;
                esac
                ;;
        esac
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' "$file" |
        sed -E -e 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1:\2/' \
            -e 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]+)>.*/\1:<\2/')
}

for layer in "${!allowed[@]}"; do
    [ -d "$src/$layer" ] || { fail "src/$layer is in the table but not in the tree"; continue; }
    while IFS= read -r -d '' file; do
        check_file "$layer" "$file"
    done < <(find "$src/$layer" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0)
done

if [ "$failures" -gt 0 ]; then
    echo "$failures include(s) break the layer rules (docs/ARCHITECTURE.md, 'Layers and what each may include')"
    exit 1
fi
echo "every include keeps to the layer table"
