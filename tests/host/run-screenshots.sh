#!/usr/bin/env bash
# Runs the screenshot program on a virtual X display. Without xvfb-run the
# run is skipped (exit 77), under CI it fails.
set -u
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is missing (Debian package xvfb)" >&2
    if [ "${CI:-}" = true ]; then exit 1; fi
    exit 77
fi
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
