#!/usr/bin/env bash
# Runs a command on a small test network of its own: two network namespaces joined by a veth
# pair, "pc" (10.213.0.1, where the command runs) and "device" (10.213.0.2), where a real mDNS
# responder announces a printer, the device simulator serves the scan-box web service on the
# HTTPS port and net-snmp's agent answers on the SNMP port. The command learns what to expect
# from PELLORA_TEST_PRINTER_{IP,NAME,HOST,LOCATION}.
#   tests/e2e/discovery_netns.sh SIMULATOR -- COMMAND [ARGS...]
# Exits 77 (skipped) where namespaces cannot be made (no root, no iproute2, a sandbox).
set -euo pipefail

SKIP=77
here="$(cd "$(dirname "$0")" && pwd)"
sim="$1"
shift
[ "${1:-}" = "--" ] && shift

for tool in ip snmpd snmpget /usr/bin/python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is missing (scripts/setup-deps installs it)"
        exit $SKIP
    fi
done
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: making network namespaces needs root"
    exit $SKIP
fi

tag="pl$$"
pc="${tag}pc"
dev="${tag}dev"
. "$here/../lib/sim.sh"
pids=()
at_exit 'ip netns del "$pc" 2>/dev/null; ip netns del "$dev" 2>/dev/null'
at_exit 'for pid in "${pids[@]}" $sim_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done'

if ! ip netns add "$pc" 2>"$work/netns.err"; then
    echo "SKIP: network namespaces cannot be made here: $(cat "$work/netns.err")"
    exit $SKIP
fi
ip netns add "$dev"
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$pc"
ip link set "${tag}b" netns "$dev"
ip -n "$pc" addr add 10.213.0.1/24 dev "${tag}a"
ip -n "$dev" addr add 10.213.0.2/24 dev "${tag}b"
for ns in "$pc" "$dev"; do
    ip -n "$ns" link set lo up
done
ip -n "$pc" link set "${tag}a" up
ip -n "$dev" link set "${tag}b" up

export PELLORA_TEST_PRINTER_IP=10.213.0.2
export PELLORA_TEST_PRINTER_NAME="Pellora Test MFP (1A2B3C)"
export PELLORA_TEST_PRINTER_HOST=sim-printer.local
export PELLORA_TEST_PRINTER_LOCATION="Test Lab"


mkdir -p "$work/snmp"
cat >"$work/snmpd.conf" <<CONF
rocommunity public
sysLocation $PELLORA_TEST_PRINTER_LOCATION
sysName $PELLORA_TEST_PRINTER_HOST
CONF
MIBS="" MIBDIRS="$work/snmp" SNMP_PERSISTENT_DIR="$work/snmp" ip netns exec "$dev" snmpd -f -Lf "$work/snmpd.log" -C \
    -c "$work/snmpd.conf" -p "$work/snmpd.pid" "udp:$PELLORA_TEST_PRINTER_IP:161" &
pids+=($!)

ip netns exec "$dev" /usr/bin/python3 "$here/mdns_responder.py" "$PELLORA_TEST_PRINTER_IP" \
    "$PELLORA_TEST_PRINTER_NAME" "$PELLORA_TEST_PRINTER_HOST" "ty=HP Test MFP" \
    >"$work/responder.out" 2>"$work/responder.log" &
pids+=($!)

sim_launcher=(ip netns exec "$dev")
sim_start "$sim" --host "$PELLORA_TEST_PRINTER_IP" --port 443

show_logs() {
    for log in sim.log snmpd.log responder.log; do
        echo "--- $log"
        cat "$work/$log" 2>/dev/null || true
    done
}

ready() {
    grep -q ready "$work/responder.out" 2>/dev/null &&
        MIBS="" MIBDIRS="$work/snmp" ip netns exec "$pc" snmpget -v2c -c public -t 0.3 -r 0 "$PELLORA_TEST_PRINTER_IP" \
            1.3.6.1.2.1.1.5.0 >/dev/null 2>&1
}
for _ in $(seq 1 100); do
    ready && break
    sleep 0.2
done
if ! ready; then
    echo "The test network's device side did not come up within 20 s" >&2
    show_logs >&2
    exit 1
fi

status=0
ip netns exec "$pc" "$@" || status=$?
if [ "$status" -ne 0 ]; then
    show_logs >&2
fi
exit "$status"
