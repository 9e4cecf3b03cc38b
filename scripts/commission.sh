#!/usr/bin/env bash
# The commissioning run: starts a virtual CAN bus and a simulated CANopen
# drive on it, installs the tool's settings, runs the commissioning script
# (scan, select, read everything, show identity and parameters, write one
# value and read it back, store), prints a readable result and stops
# everything it started, on every way out.
#
#   scripts/commission.sh [SCRIPT]
#   scripts/commission.sh --profidrive [SCRIPT]
#   scripts/commission.sh --profibus 2|3 [SCRIPT]
#   scripts/commission.sh --card [SCRIPT]
#
# With --profidrive the drive is the simulated PROFIdrive drive on a
# pseudo-terminal at 115200 bit/s (no bus): the script's @DEVICE@ becomes
# its device; identity, parameters with their texts, a write read back,
# the drive switched on and off by its control word.
# With --profibus the same drive sits at address 5 on the simulated
# PROFIBUS line of the simulated Hilscher master library, reached over bus
# interface 2 (class 1 master, cyclic process data) or 3 (class 2 master):
# the script's @BUS@ becomes that number; the bus scan and the slave
# choice come first.
# With --card the CANopen drive on the virtual bus is reached through the
# simulated CANopen master card (bus interface 8): the card's library
# CIF32DLL.so gets a board with the CANopen master firmware, which joins
# the bus as the master; the scan, the reads and writes and the drive's
# motion go through the card.
# Any other option is refused before anything starts.
#
# Environment:
#   TAMSEL_BUILD   build folder with bin/ and lib/ (default: build/release,
#                  else build/debug)
#   TAMSEL_NODE    node id of the simulated drive (default 5)
#   TAMSEL_KEEP_SETTINGS=1  use the user's own settings folders instead of a
#                  private one (the installation step writes into them)
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here" || exit 2

build=${TAMSEL_BUILD:-}
if [ -z "$build" ]; then
    for b in build/release build/debug; do
        if [ -x "$b/bin/tamsel-cli" ]; then build=$b; break; fi
    done
fi
if [ -z "$build" ] || [ ! -x "$build/bin/tamsel-cli" ]; then
    echo "commission: no build found; build first: cmake --preset release && cmake --build --preset release" >&2
    exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/bin
for p in tamsel-cli tamsel-canhub tamsel-simdrive; do
    if [ ! -x "$bin/$p" ]; then echo "commission: $bin/$p is missing" >&2; exit 2; fi
done

profidrive=0
profibus=
card=0
if [ "${1:-}" = --profidrive ]; then
    profidrive=1
    shift
elif [ "${1:-}" = --card ]; then
    card=1
    shift
elif [ "${1:-}" = --profibus ]; then
    profibus=${2:-}
    case "$profibus" in
    2 | 3) ;;
    *)
        echo "commission: --profibus takes the bus interface: 2 (class 1) or 3 (class 2)" >&2
        exit 2
        ;;
    esac
    profidrive=1
    shift 2
fi
case "${1:-}" in
-*)
    echo "commission: unknown option '$1'; usage: commission.sh [--profidrive | --profibus 2|3 | --card] [SCRIPT]" >&2
    exit 2
    ;;
esac
if [ -n "$profibus" ]; then
    script=${1:-cli/examples/commissioning-profibus.tsc}
elif [ $profidrive = 1 ]; then
    script=${1:-cli/examples/commissioning-profidrive.tsc}
elif [ $card = 1 ]; then
    script=${1:-cli/examples/commissioning-card.tsc}
else
    script=${1:-cli/examples/commissioning.tsc}
fi
node=${TAMSEL_NODE:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-commission.XXXXXX") || exit 2
if [ "${TAMSEL_KEEP_SETTINGS:-0}" != 1 ]; then
    # A private settings world: the run never touches the user's settings.
    export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data
    export TAMSEL_REGISTRY=$work/config/tamsel/registry.reg TAMSEL_WINDIR=$work/config/tamsel
    mkdir -p "$XDG_CONFIG_HOME/tamsel" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
fi

hub_pid=
drive_pid=
stop() {
    # The drive first (it leaves the bus), then the bus; each by its own id.
    for pid in $drive_pid $hub_pid; do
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
    drive_pid=
    hub_pid=
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Reads the first line a program prints, with a bound.
first_line() {
    local fifo=$1 line=
    read -r -t 20 line <"$fifo" || return 1
    printf '%s\n' "$line"
}

if [ -n "$profibus" ]; then
    echo "== the simulated PROFIBUS line: one Hilscher board, the PROFIdrive drive at address 5"
    # The class 1 master sends the control word in its cyclic output; the
    # drive follows it when its control priority P928 names that master.
    if [ "$profibus" = 2 ]; then class=1; else class=2; fi
    printf '[board 0]\n[slave 5]\nclass = %s\n' "$class" >"$work/line.conf"
    export TAMSEL_PROFIBUS_SIM=$work/line.conf
    echo "   bus interface $profibus, class $class master; line: $TAMSEL_PROFIBUS_SIM"
    placeholder="s|@BUS@|$profibus|g"
    where="over bus interface $profibus"
    label="PROFIdrive over PROFIBUS, bus interface $profibus"
elif [ $profidrive = 1 ]; then
    echo "== starting the simulated PROFIdrive drive on a pseudo-terminal"
    mkfifo "$work/drive.fifo"
    "$bin/tamsel-simdrive" --profidrive --pty --baud 115200 --store "$work/pd-store.txt" \
        >"$work/drive.fifo" 2>"$work/drive.err" &
    drive_pid=$!
    exec 4<"$work/drive.fifo"
    ready=
    read -r -t 20 ready <&4
    device=$(printf '%s' "$ready" | sed -n 's/^.*PROFIdrive drive on \([^ ]*\) at .*ready$/\1/p')
    if [ -z "$device" ]; then
        echo "commission: the drive did not start: $ready $(cat "$work/drive.err")" >&2
        exit 1
    fi
    echo "   $ready"
    cat <&4 >"$work/drive.out" &
    exec 4<&-
    placeholder="s|@DEVICE@|$device|g"
    where="on $device"
    label="PROFIdrive"
fi
if [ $profidrive = 1 ]; then
    echo "== installing the tool's settings"
    if ! "$bin/tamsel-cli" --install >"$work/install.out" 2>&1; then
        cat "$work/install.out" >&2
        echo "commission: installation failed" >&2
        exit 1
    fi

    echo "== running $script $where"
    sed "$placeholder" "$script" >"$work/run.tsc"
    out=$work/run.out
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$bin/tamsel-cli" "$work/run.tsc" >"$out" 2>"$work/run.err"
    rc=$?
    value() { # the result of the Nth call of NAME (1-based)
        grep -E "^$1 -> " "$out" | sed -n "${2:-1}p" | sed 's/^[A-Za-z]* -> //; s/^"//; s/"$//'
    }
    waited() { grep -q "^wait OnNewDriveStateMachineInfo($1) .*-> ok" "$out"; }
    echo
    echo "== result"
    if [ -n "$profibus" ]; then
        printf '   %-28s %s\n' "slaves found:" "$(value GetNumberOfDevices)"
        printf '   %-28s %s\n' "chosen slave (address):" "$(value GetDevice)"
        # The first line of the diagnostics: the slave and its ident number.
        printf '   %-28s %s\n' "slave diagnostics:" "$(value GetDeviceDiagnostics | sed 's/\\r\\n.*//; s/\\n.*//')"
    fi
    printf '   %-28s %s\n' "state reached:" "$(value GetState)"
    printf '   %-28s %s\n' "parameters read:" "$(value GetNumberOfParameters)"
    printf '   %-28s %s / firmware %s\n' "P964 $(value GetParamDescrAsString 1):" "$(value GetParamValue 1)" "$(value GetParamValue 2)"
    printf '   %-28s 0x%04x\n' "P965 $(value GetParamDescrAsString 2):" "$(value GetParamValue 3)"
    printf '   %-28s %s\n' "P922 $(value GetParamDescrAsString 3):" "$(value GetParamValue 4)"
    printf '   %-28s %s\n' "P1 $(value GetParamDescrAsString 4):" "$(value GetParamValue 5)"
    after=$(value GetParamValue 6)
    printf '   %-28s written 2000 -> read back %s\n' "P204 $(value GetParamDescrAsString 5):" "$after"
    printf '   %-28s %s\n' "switched on:" "$(value GetDriveStateAsString 1)"
    printf '   %-28s %s\n' "switched off:" "$(value GetDriveStateAsString 2)"
    echo "   output of the run:           $work"
    ok=1
    [ $rc -eq 0 ] || ok=0
    [ "$(value GetState)" = 16 ] || ok=0
    [ "$after" = 2000 ] || ok=0
    for s in 3 4 12; do waited "$s" || ok=0; done
    if [ -n "$profibus" ]; then [ "$(value GetDevice)" = 5 ] || ok=0; fi
    if [ $ok = 1 ]; then
        echo "== commissioning ($label): OK"
        exit 0
    fi
    echo "== commissioning ($label): FAILED (tamsel-cli exit $rc)"
    echo "--- tamsel-cli output"
    cat "$out"
    echo "--- tamsel-cli errors"
    cat "$work/run.err"
    exit 1
fi

echo "== starting the virtual CAN bus"
hub_out=$work/hub.out
mkfifo "$work/hub.fifo"
"$bin/tamsel-canhub" --port 0 >"$work/hub.fifo" 2>"$work/hub.err" &
hub_pid=$!
exec 3<"$work/hub.fifo"
port=
read -r -t 20 port <&3
if ! [[ "$port" =~ ^[0-9]+$ ]]; then
    echo "commission: the bus did not start: $(cat "$work/hub.err")" >&2
    exit 1
fi
# Keep draining the bus's output so that it never blocks on a full pipe.
cat <&3 >"$hub_out" &
exec 3<&-
export TAMSEL_CANHUB=127.0.0.1:$port/can0
echo "   bus can0 on 127.0.0.1:$port"

echo "== starting the simulated drive (node $node)"
mkfifo "$work/drive.fifo"
"$bin/tamsel-simdrive" --canopen --node "$node" --hub "$TAMSEL_CANHUB" --store "$work/drive-store.txt" \
    >"$work/drive.fifo" 2>"$work/drive.err" &
drive_pid=$!
exec 4<"$work/drive.fifo"
ready=
read -r -t 20 ready <&4
case "$ready" in
*ready*) echo "   $ready" ;;
*)
    echo "commission: the drive did not start: $ready $(cat "$work/drive.err")" >&2
    exit 1
    ;;
esac
cat <&4 >"$work/drive.out" &
exec 4<&-

echo "== installing the tool's settings"
if ! "$bin/tamsel-cli" --install >"$work/install.out" 2>&1; then
    cat "$work/install.out" >&2
    echo "commission: installation failed" >&2
    exit 1
fi

if [ $card = 1 ]; then
    # The card's library finds its boards in this file; board 0 carries the
    # CANopen master firmware and joins the bus of TAMSEL_CANHUB. The card
    # and the tool wait for the simulated drive long enough for a loaded
    # machine, the card a little less, so that its "no response" still
    # reaches the tool.
    printf 'timeout canopen-sdo = 200\n[board 0]\nfirmware = "CANopen Master"\n' >"$work/card.conf"
    export TAMSEL_PROFIBUS_SIM=$work/card.conf
    export TAMSEL_SDO_TIMEOUT_MS=${TAMSEL_SDO_TIMEOUT_MS:-250}
    echo "== running $script through the CANopen master card (bus interface 8; card: $TAMSEL_PROFIBUS_SIM)"
    out=$work/run.out
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$bin/tamsel-cli" "$script" >"$out" 2>"$work/run.err"
    rc=$?
    value() { # the result of the Nth call of NAME (1-based)
        grep -E "^$1 -> " "$out" | sed -n "${2:-1}p" | sed 's/^[A-Za-z]* -> //; s/^"//; s/"$//'
    }
    echo
    echo "== result"
    printf '   %-28s %s\n' "slaves found:" "$(value GetNumberOfDevices)"
    printf '   %-28s %s\n' "chosen slave (node id):" "$(value GetDevice)"
    printf '   %-28s %s\n' "status when running:" "$(value GetStatusText 2 | sed 's/^.*\\r\\n//')"
    printf '   %-28s %s\n' "device name (0x1008):" "$(value GetParamValueAsString 1)"
    before=$(value GetParamValue 1)
    after=$(value GetParamValue 2)
    printf '   %-28s %s -> written 25000 -> read back %s\n' "0x6083:" "$before" "$after"
    printf '   %-28s %s\n' "position after the move:" "$(value GetDrivePositionActualValue)"
    printf '   %-28s %s\n' "drive state:" "$(value GetDriveStateAsString | sed 's/ *\\n\\r/, /g')"
    echo "   output of the run:           $work"
    ok=1
    [ $rc -eq 0 ] || ok=0
    [ "$after" = 25000 ] || ok=0
    if [ $ok = 1 ]; then
        echo "== commissioning (CANopen master card, bus interface 8): OK"
        exit 0
    fi
    echo "== commissioning (CANopen master card, bus interface 8): FAILED (tamsel-cli exit $rc)"
    echo "--- tamsel-cli output"
    cat "$out"
    echo "--- tamsel-cli errors"
    cat "$work/run.err"
    exit 1
fi

# The CAN adapter: the simulated PEAK USB adapter of the build, on the bus
# of TAMSEL_CANHUB, unless the profile already names a driver.
ini=${TAMSEL_WINDIR:-${XDG_CONFIG_HOME:-$HOME/.config}/tamsel}/DUZUVA.INI
if ! grep -qi '^Driver=' "$ini" 2>/dev/null; then
    mkdir -p "$(dirname "$ini")"
    printf '[GTALSIM]\nDriver=%s\nBaudrate=1000\n' "$build/lib/PCAN_USB.so" >>"$ini"
fi

echo "== running $script"
out=$work/run.out
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$bin/tamsel-cli" "$script" >"$out" 2>"$work/run.err"
rc=$?

# ----- the result, readable -----
value() { # the result of the Nth call of NAME (1-based)
    grep -E "^$1 -> " "$out" | sed -n "${2:-1}p" | sed 's/^[A-Za-z]* -> //; s/^"//; s/"$//'
}
echo
echo "== result"
printf '   %-28s %s\n' "slaves found:" "$(value GetNumberOfDevices)"
printf '   %-28s %s\n' "chosen slave (node id):" "$(value GetDevice)"
diag=$(value GetDeviceDiagnostics)
printf '   %-28s %s\n' "identity reported:" "$(printf '%s' "$diag" | sed 's/\\r\\n/, /g')"
printf '   %-28s %s\n' "status when running:" "$(value GetStatusText 2 | sed 's/^.*\\r\\n//')"
printf '   %-28s %s\n' "objects read:" "$(value GetNumberOfParameters)"
printf '   %-28s %s\n' "device name (0x1008):" "$(value GetParamValueAsString 1)"
printf '   %-28s %s\n' "hardware version (0x1009):" "$(value GetParamValueAsString 2)"
printf '   %-28s %s\n' "vendor id (0x1018:1):" "$(value GetParamValueAsString 3)"
printf '   %-28s %s\n' "revision (0x1018:3):" "$(value GetParamValueAsString 4)"
printf '   %-28s %s\n' "serial number (0x1018:4):" "$(value GetParamValueAsString 5)"
printf '   %-28s %s = %s\n' "0x607F" "$(value GetParamDescrAsString 1)" "$(value GetParamValue 1)"
before=$(value GetParamValue 2)
after=$(value GetParamValue 3)
printf '   %-28s %s: %s -> written 25000 -> read back %s\n' "0x6083" "$(value GetParamDescrAsString 2)" "$before" "$after"
printf '   %-28s %s\n' "store (0x1010:1):" "$( [ "$(value StoreParameters)" = 0 ] && echo stored || echo "FAILED")"
echo "   output of the run:           $work"

ok=1
[ $rc -eq 0 ] || ok=0
[ "$after" = 25000 ] || ok=0
[ "$(value StoreParameters)" = 0 ] || ok=0
if [ $ok = 1 ]; then
    echo "== commissioning: OK"
    exit 0
fi
echo "== commissioning: FAILED (tamsel-cli exit $rc)"
echo "--- tamsel-cli output"
cat "$out"
echo "--- tamsel-cli errors"
cat "$work/run.err"
exit 1
