#!/usr/bin/env bash
# How long the CANopen bus scan takes: a hub paced at 1 Mbit/s, three
# simulated drives (nodes 3, 5, 9), tamsel-cli with the bus log on, and
# python-can reading the log back. Prints the time from the first poll to
# the last identity answer, once with the fast scan and once, with --both,
# also with the specified one (about 15 s).
#
#   scripts/scan-timing.sh [--both]
#
# Environment: TAMSEL_BUILD, the build folder (default build/release, else
# build/debug). Everything runs in a private folder that is removed.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
build=${TAMSEL_BUILD:-}
if [ -z "$build" ]; then
    build=$here/build/release
    [ -x "$build/bin/tamsel-cli" ] || build=$here/build/debug
fi
for p in tamsel-cli tamsel-canhub tamsel-simdrive; do
    [ -x "$build/bin/$p" ] || { echo "scan-timing: $build/bin/$p is missing (build it first)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export TAMSEL_REGISTRY=$work/registry.reg TAMSEL_WINDIR=$work/windows XDG_CONFIG_HOME=$work/config
export XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data ASAN_OPTIONS=detect_leaks=0

"$build/bin/tamsel-canhub" --port 0 --pace 1000000 >"$work/hub.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/hub.out" ] && break; sleep 0.1; done
export TAMSEL_CANHUB=127.0.0.1:$(head -1 "$work/hub.out")/can0
for node in 3 5 9; do
    "$build/bin/tamsel-simdrive" --canopen --node "$node" --hub "$TAMSEL_CANHUB" --store "$work/store$node" \
        >"$work/drive$node.out" 2>&1 &
    pids+=($!)
done
for node in 3 5 9; do
    for _ in $(seq 100); do grep -q ready "$work/drive$node.out" 2>/dev/null && break; sleep 0.1; done
done
"$build/bin/tamsel-cli" --install >/dev/null || exit 1
printf 'SetLanguageEnglish\nUseNewSettings\nSelectBusInterface 7\nStart\nwait OnSelectSlave 30\nGetNumberOfDevices\n' \
    >"$work/scan.tsc"

measure() {
    echo "== $1"
    shift
    "$build/bin/tamsel-cli" "$@" --bus-log "$work/scan.tsc" | grep GetNumberOfDevices
    /usr/bin/python3 - "$work/state/tamsel/CANopen_PCAN.candump.log" <<'PY'
import sys, can
frames = list(can.LogReader(sys.argv[1]))
polls = [f for f in frames if 0x601 <= f.arbitration_id <= 0x67F and bytes(f.data[:4]) == b"\x40\x00\x10\x00"]
ident = [f for f in frames if 0x581 <= f.arbitration_id <= 0x5FF and bytes(f.data[1:4]) == b"\x18\x10\x04"]
print("polls %d, first poll to last identity answer %.3f s" % (len(polls), ident[-1].timestamp - polls[0].timestamp))
PY
}
measure "fast scan" --fast-scan
[ "${1:-}" = "--both" ] && measure "specified scan"
exit 0
