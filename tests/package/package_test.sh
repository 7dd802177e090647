#!/usr/bin/env bash
# The Debian package: configures and builds the tree as scripts/test's unit layer does (an
# optimised build, RelWithDebInfo, that cpack strips; sharing it saves a second full build), packs it with `cpack -G DEB`, has lintian check the .deb (no error allowed; warnings are
# printed), checks that it holds the programs, their resources, the desktop entry and the icon,
# then unpacks it into a temporary root (nothing is installed on this machine) and runs the
# packaged pellora-cli there: --version, and a check that downloads a document from the device
# simulator on loopback into a folder, with HOME in a temporary folder.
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

for tool in cmake ninja ccache cpack lintian dpkg-deb dpkg-shlibdeps readelf python3 curl cmp; do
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
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made no single .deb: ${debs[*]}"
fi
deb="${debs[0]}"
version="$(dpkg-deb -f "$deb" Version)"
step "$(basename "$deb"): $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Package Version Architecture Depends

# --- lintian ------------------------------------------------------------------------------------
step "lintian"
# Exit status 1 means an error-level tag (or a failed check); the tags tell which.
rc=0
timeout -k 10 600 lintian --pedantic "$deb" >"$work/lintian.out" 2>&1 || rc=$?
grep -v '^running with root privileges' "$work/lintian.out" || true
! grep -q '^E: ' "$work/lintian.out" || fail "lintian reports errors"
[ "$rc" -eq 0 ] || [ "$rc" -eq 2 ] || fail "lintian exited with status $rc"

# --- contents -----------------------------------------------------------------------------------
step "contents"
dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./||' >"$work/contents"
programs=(usr/bin/pellora usr/bin/pellora-cli)
for file in "${programs[@]}" usr/share/pellora/resources/appinfo.ini \
    usr/share/pellora/resources/icon.ico usr/share/applications/pellora.desktop \
    usr/share/icons/hicolor/64x64/apps/pellora.png usr/share/doc/pellora/copyright \
    usr/share/doc/pellora/changelog.gz usr/share/doc/pellora/examples/pellora-watch.service; do
    grep -qxF "$file" "$work/contents" || fail "the package has no $file"
done
grep -qx "Version = $version" <(dpkg-deb --fsys-tarfile "$deb" |
    tar -xO ./usr/share/pellora/resources/appinfo.ini | tr -d '\r') ||
    fail "appinfo.ini does not name version $version"

# --- the packaged program -----------------------------------------------------------------------
pkgroot="$work/root"
timeout -k 10 60 dpkg-deb -x "$deb" "$pkgroot"
for program in "${programs[@]}"; do
    # Stripped: no symbol table left.
    ! readelf -S "$pkgroot/$program" | grep -q '\.symtab' || fail "$program is not stripped"
done
cli="$pkgroot/usr/bin/pellora-cli"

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
step "PASS"
