#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# (libqt6gui6 carries Qt's offscreen platform plugin, on which the window
# tests run without a display; xvfb gives the screenshot run its X display;
# qt6-charts-dev draws the single ramp page's chart (its CMake files need
# libqt6opengl6-dev); qt6-translations-l10n gives Qt's own buttons and
# dialogs their German texts; dpkg-dev lets CPack compute the package's dependencies; clang with
# libclang-rt-14-dev, which it only recommends, builds the fuzz targets;
# tshark judges the PROFINET frames of the tests, and is told first not to
# ask whether ordinary users may capture; iproute2's ip makes the tests'
# network namespaces and veth pairs; pybind11-dev and python3-dev build the
# Python package, python3-pytest runs its tests.)
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  qt6-base-dev libqt6gui6 libgl-dev libxerces-c-dev qt6-charts-dev libqt6opengl6-dev \
  qt6-translations-l10n \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libxml2-utils python3-can python3-jsonschema nlohmann-json3-dev locales-all clang-format git \
  pybind11-dev python3-dev python3-pytest \
  xvfb xauth dpkg-dev clang libclang-rt-14-dev tshark iproute2 >/dev/null
# The independent CANopen peer for the interop tests (machine's own npm).
"$(dirname "$0")/install-npm.sh"
