#!/usr/bin/env bash
# Builds the Debian package from the release build, unpacks it into a
# temporary root (no root install needed), makes its application folder
# read-only as an installed one is, and runs the installation step and the
# commissioning run against the installed programs.
#
#   scripts/package.sh            (after cmake --preset release)
#
# The package lands in build/release/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
[ -f "$build/CMakeCache.txt" ] || cmake --preset release >/dev/null
cmake --build "$build" --target installables
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/tamsel_*.deb | head -1)
echo "== package $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,/Description:/p'

root=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-root.XXXXXX")
cleanup() { chmod -R u+w "$root" 2>/dev/null; rm -rf "$root"; }
trap cleanup EXIT
dpkg -x "$deb" "$root"
for f in bin/tamselapp bin/tamsel-cli bin/tamsel-canhub bin/tamsel-simdrive bin/tamsel-netraw \
    lib/tamsel/libQuillonActiveX.so lib/tamsel/GermanResourceDLL.so lib/tamsel/EnglishResourceDLL.so \
    lib/tamsel/libgtaldrv.so lib/tamsel/TALDRV32.so lib/tamsel/PCAN_USB.so \
    lib/tamsel/CIF32DLL.so lib/tamsel/dplib.so lib/tamsel/dpc2lib.so lib/tamsel/isMBdrv.so \
    share/tamsel/Tamsel_Help_Deutsch.html share/tamsel/Tamsel_Help_English.html share/tamsel/eds/VPD-480.eds \
    share/applications/tamselapp.desktop share/icons/hicolor/scalable/apps/tamselapp.svg \
    lib/python3/dist-packages/tamsel/__init__.py; do
    if [ ! -e "$root/usr/$f" ]; then echo "package: /usr/$f is missing" >&2; exit 1; fi
done
# The post-install step gives the raw-socket helper, and only it, its capability.
ctl=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-ctl.XXXXXX")
dpkg-deb -e "$deb" "$ctl"
if ! grep -q 'setcap cap_net_raw+ep "$helper"' "$ctl/postinst" || ! grep -q '^ *helper=/usr/bin/tamsel-netraw$' "$ctl/postinst"; then
    echo "package: the post-install step does not give tamsel-netraw CAP_NET_RAW" >&2; rm -rf "$ctl"; exit 1
fi
rm -rf "$ctl"
# An installed application folder is read-only for the user.
chmod -R a-w "$root/usr/share/tamsel"

if ! ls "$root"/usr/lib/python3/dist-packages/tamsel/_tamsel.*.so >/dev/null 2>&1; then
    echo "package: the Python extension is missing" >&2; exit 1
fi

echo "== the installed programs: installation step and commissioning run"
TAMSEL_BUILD=$root/usr scripts/commission.sh
TAMSEL_BUILD=$root/usr scripts/commission.sh --profidrive

echo "== the installed Python package"
# Debian's interpreter, which finds the package in its dist-packages.
version=$(PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c "import tamsel; print(tamsel.__version__)")
expected=$(sed -n 's/^ *project(tamsel .*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$expected" ]; then
    echo "package: import tamsel gives version '$version', not '$expected'" >&2; exit 1
fi
echo "   tamsel $version"
TAMSEL_BUILD=$root/usr PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 python/examples/commission.py
