#!/usr/bin/env bash
# The desktop tool without hardware: starts a virtual CAN bus with two
# simulated CANopen devices on it (a CiA 402 positioning drive, node 5, and
# a device of the communication profile only, node 6), a simulated
# PROFIdrive drive on a pseudo-terminal, installs the tool's settings into
# a private folder and starts tamselapp. When tamselapp ends, or the script
# ends any other way, everything the script started is stopped and its
# temporary folder (settings, traces, the devices' output) is removed.
#
#   scripts/desktop-demo.sh
#
# In tamselapp: double-click the picture on the right, choose
# "CANopen / PCAN" (the same in both languages), Start, 1000 kbit/s; the
# scan lists nodes 5 and 6; choose one and Connect; give the data sheet
# (the script prints its path) if asked.
#
# Environment:
#   TAMSEL_BUILD   build folder with bin/ and lib/, or an installed tree's
#                  usr/ (default: build/release, else build/debug)
#   TAMSEL_KEEP_SETTINGS=1  use the user's own settings folders instead of
#                  a private one (the installation step writes into them)
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here" || exit 2

build=${TAMSEL_BUILD:-}
if [ -z "$build" ]; then
    for b in build/release build/debug; do
        if [ -x "$b/bin/tamselapp" ]; then build=$b; break; fi
    done
fi
if [ -z "$build" ] || [ ! -x "$build/bin/tamselapp" ]; then
    echo "desktop-demo: no build with tamselapp found; build first:" >&2
    echo "  cmake --preset release && cmake --build --preset release --target installables" >&2
    exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/bin
for p in tamselapp tamsel-cli tamsel-canhub tamsel-simdrive; do
    if [ ! -x "$bin/$p" ]; then echo "desktop-demo: $bin/$p is missing" >&2; exit 2; fi
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "desktop-demo: no display (DISPLAY or WAYLAND_DISPLAY); run it on a desktop" >&2
    exit 2
fi

drive_eds=$here/sim/devices/eds/VPD-480.eds
[ -r "$drive_eds" ] || drive_eds=$build/share/tamsel/eds/VPD-480.eds
other_eds=$here/tests/fixtures/eds/canopennode-ds301_profile.eds

pids=
drains=
work=
stop() {
    # The devices first, then the bus; each by its own id.
    for pid in $pids; do
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null
            for _ in 1 2 3 4 5 6 7 8 9 10; do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.2
            done
            kill -KILL "$pid" 2>/dev/null
        fi
        wait "$pid" 2>/dev/null
    done
    pids=
    # What the drains would still copy goes with the folder.
    for pid in $drains; do
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    drains=
    if [ -n "$work" ]; then
        rm -rf -- "$work"
        work=
    fi
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

work=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-demo.XXXXXX") || exit 2
if [ "${TAMSEL_KEEP_SETTINGS:-0}" != 1 ]; then
    # A private settings world: the demo never touches the user's settings.
    export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data
    export TAMSEL_REGISTRY=$work/config/tamsel/registry.reg TAMSEL_WINDIR=$work/config/tamsel
    mkdir -p "$XDG_CONFIG_HOME/tamsel" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
fi

# start NAME COMMAND...: starts a program, waits for its first line (with a
# bound), prints it and keeps draining its output into $work/NAME.out.
# The first line ends up in $line.
line=
start() {
    local name=$1
    shift
    mkfifo "$work/$name.fifo"
    "$@" >"$work/$name.fifo" 2>"$work/$name.err" &
    local pid=$!
    pids="$pid $pids"
    exec 3<"$work/$name.fifo"
    line=
    if ! read -r -t 20 line <&3; then
        exec 3<&-
        echo "desktop-demo: $name did not start: $(cat "$work/$name.err")" >&2
        exit 1
    fi
    cat <&3 >"$work/$name.out" &
    drains="$! $drains"
    exec 3<&-
}

echo "== the virtual CAN bus"
start hub "$bin/tamsel-canhub" --port 0
if ! [[ "$line" =~ ^[0-9]+$ ]]; then
    echo "desktop-demo: the bus did not say its port: $line" >&2
    exit 1
fi
export TAMSEL_CANHUB=127.0.0.1:$line/can0
echo "   can0 on 127.0.0.1:$line"

echo "== the simulated devices"
start drive5 "$bin/tamsel-simdrive" --canopen --node 5 --eds "$drive_eds" --hub "$TAMSEL_CANHUB" \
    --store "$work/node5.stored"
echo "   $line"
if [ -r "$other_eds" ]; then
    start device6 "$bin/tamsel-simdrive" --canopen --node 6 --eds "$other_eds" --hub "$TAMSEL_CANHUB" \
        --store "$work/node6.stored"
    echo "   $line"
fi
start profidrive "$bin/tamsel-simdrive" --profidrive --pty
echo "   $line"
echo "   (the tool's PROFIdrive directory is not there yet: the serial drive waits for it)"

echo "== the tool's settings"
if ! "$bin/tamsel-cli" --install >"$work/install.out" 2>&1; then
    cat "$work/install.out" >&2
    echo "desktop-demo: installation failed" >&2
    exit 1
fi
sed 's/^/   /' "$work/install.out"

echo "== tamselapp"
echo "   double-click the picture; \"CANopen / PCAN\"; Start; 1000 kbit/s"
echo "   data sheets: node 5 $drive_eds"
[ -r "$other_eds" ] && echo "                node 6 $other_eds"
echo "   settings, traces and output: $work (removed when the script ends)"
"$bin/tamselapp"
rc=$?
echo "== tamselapp ended ($rc); stopping the bus and the devices, removing $work"
exit $rc
