# Sourced by the shell tests: a work folder removed at exit, a fatal `fail`, commands to run at
# exit, and the device simulator started on free ports with its ready file read.
#
#   . "$(dirname "$0")/../lib/sim.sh"
#   at_exit 'kill "$pid" 2>/dev/null'    # run at exit, the last one added first
#   sim_start "$sim_exe" --box demo::PERSONAL --log-level WARNING
#   sim_start "$sim_exe" --box demo --marks-read-on-listing --forget-after-download  # a printer
#                                                       # that marks read when listing, forgets
#   curl "$sim_admin/scan" ...; pellora-cli --ip "$sim_device" ...
#
# After sim_start: sim_pid, sim_port, sim_device (127.0.0.1:port), sim_admin (the admin URL) and
# sim_cert (the simulator's certificate). `sim_launcher` (an array, empty by default) prefixes
# the simulator's command, e.g. to run it in another network namespace. The simulator's
# standard error is in "$work/sim.log"; `fail` shows its end.

work="$(mktemp -d)"
sim_pid=""
sim_launcher=()
_at_exit=()

at_exit() { _at_exit=("$1" "${_at_exit[@]}"); }

# For a script of several cases that goes on after a failure: `fail` then notes it under the
# case's name (`case_name`) and sets `failed`, which the script exits with.
keep_going_after_failures() {
    failed=0
    fail() {
        echo "FAIL [$case_name]: $*"
        failed=1
    }
}

# Keeps the script's exit status; a script under `set -e` must not end here on a failed kill.
_sim_lib_cleanup() {
    local rc=$? cmd
    set +e
    for cmd in "${_at_exit[@]}"; do
        eval "$cmd"
    done
    [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
    exit "$rc"
}
trap _sim_lib_cleanup EXIT

# Ends the test; the simulator's log, when there is one, follows the message. A script whose
# `fail` goes on to the next case defines its own; the simulator's start still ends it.
_sim_lib_fatal() {
    echo "FAIL: $*"
    if [ -s "$work/sim.log" ]; then
        echo "--- the device simulator's log (end)"
        tail -n 20 "$work/sim.log"
    fi
    exit 1
}
fail() { _sim_lib_fatal "$@"; }

sim_field() {
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
        "$work/sim.ready" "$1"
}

# Starts the simulator with ARGS and waits (20 s at most) until it is ready; fails when it
# ends or does not get ready.
sim_start() {
    local exe="$1"
    shift
    "${sim_launcher[@]}" "$exe" --ready-file "$work/sim.ready" "$@" \
        >"$work/sim.out" 2>"$work/sim.log" &
    sim_pid=$!
    local _
    for _ in $(seq 200); do
        [ -s "$work/sim.ready" ] && break
        kill -0 "$sim_pid" 2>/dev/null || _sim_lib_fatal "the device simulator ended at its start"
        sleep 0.1
    done
    [ -s "$work/sim.ready" ] || _sim_lib_fatal "the device simulator did not get ready within 20 s"
    sim_port="$(sim_field port)"
    sim_device="127.0.0.1:$sim_port"
    sim_admin="http://127.0.0.1:$(sim_field admin_port)"
    sim_cert="$(sim_field cert)"
}
