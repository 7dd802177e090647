#!/usr/bin/env bash
# Runs a command on a small test network of its own: two network namespaces joined by a veth
# pair, "pc" (10.213.0.1, where the command runs) and "device" (10.213.0.2), where a real mDNS
# responder announces a printer, the device simulator serves the scan-box web service on the
# HTTPS port and net-snmp's agent answers on the SNMP port. The command learns what to expect
# from PELLORA_TEST_PRINTER_{IP,NAME,HOST,LOCATION}. With --second-printer the device side is a
# bridge with a second printer behind it, "device2" (10.213.0.3): announced and serving the web
# service too, but without an SNMP agent (PELLORA_TEST_SECOND_PRINTER_{IP,NAME,HOST}).
#   tests/e2e/discovery_netns.sh SIMULATOR [--second-printer] -- COMMAND [ARGS...]
# Exits 77 (skipped) where namespaces cannot be made (no root, no iproute2, a sandbox).
set -euo pipefail

SKIP=77
here="$(cd "$(dirname "$0")" && pwd)"
sim="$1"
shift
second=0
if [ "${1:-}" = "--second-printer" ]; then
    second=1
    shift
fi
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
dev2="${tag}dv2"
. "$here/../lib/sim.sh"
pids=()
at_exit 'for ns in "$pc" "$dev" "$dev2"; do ip netns del "$ns" 2>/dev/null; done'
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
dev_link="${tag}b"
if [ "$second" = 1 ]; then
    # The device side becomes a switch: a bridge joins the PC's link and the second printer's
    # (multicast flooded to every port, as an unmanaged switch does).
    ip netns add "$dev2"
    if ! ip -n "$dev" link add br0 type bridge mcast_snooping 0 2>"$work/bridge.err"; then
        echo "SKIP: a bridge cannot be made here: $(cat "$work/bridge.err")"
        exit $SKIP
    fi
    ip -n "$dev" link set "${tag}b" master br0
    ip link add "${tag}c" type veth peer name "${tag}d"
    ip link set "${tag}c" netns "$dev2"
    ip link set "${tag}d" netns "$dev"
    ip -n "$dev" link set "${tag}d" master br0
    ip -n "$dev2" addr add 10.213.0.3/24 dev "${tag}c"
    ip -n "$dev2" link set lo up
    ip -n "$dev2" link set "${tag}c" up
    ip -n "$dev" link set "${tag}d" up
    ip -n "$dev" link set "${tag}b" up
    dev_link=br0
fi
ip -n "$dev" addr add 10.213.0.2/24 dev "$dev_link"
for ns in "$pc" "$dev"; do
    ip -n "$ns" link set lo up
done
ip -n "$pc" link set "${tag}a" up
ip -n "$dev" link set "$dev_link" up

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

if [ "$second" = 1 ]; then
    export PELLORA_TEST_SECOND_PRINTER_IP=10.213.0.3
    export PELLORA_TEST_SECOND_PRINTER_NAME="Pellora Second MFP (4D5E6F)"
    export PELLORA_TEST_SECOND_PRINTER_HOST=sim-second.local
    ip netns exec "$dev2" "$sim" --host "$PELLORA_TEST_SECOND_PRINTER_IP" --port 443 \
        --ready-file "$work/sim2.ready" >/dev/null 2>"$work/sim2.log" &
    pids+=($!)
    ip netns exec "$dev2" /usr/bin/python3 "$here/mdns_responder.py" \
        "$PELLORA_TEST_SECOND_PRINTER_IP" "$PELLORA_TEST_SECOND_PRINTER_NAME" \
        "$PELLORA_TEST_SECOND_PRINTER_HOST" "ty=HP Test MFP" \
        >"$work/responder2.out" 2>"$work/responder2.log" &
    pids+=($!)
fi

show_logs() {
    for log in sim.log snmpd.log responder.log sim2.log responder2.log; do
        echo "--- $log"
        cat "$work/$log" 2>/dev/null || true
    done
}

ready() {
    if [ "$second" = 1 ]; then
        [ -s "$work/sim2.ready" ] && grep -q ready "$work/responder2.out" 2>/dev/null || return 1
    fi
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
