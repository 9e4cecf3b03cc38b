#!/usr/bin/env bash
# Installs the npm package `canopen` (an independent CANopen implementation)
# into tests/npm/node_modules for the interop tests, with the machine's own
# npm. When the registry cannot be reached the interop tests skip and say
# so (under CI=true they fail instead); this script then warns and ends
# without failing the build.
set -uo pipefail
cd "$(dirname "$0")/../tests/npm"
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  echo "install-npm: node/npm not found; the npm interop tests will skip (or fail under CI=true)" >&2
  exit 0
fi
if npm install --no-audit --no-fund --loglevel=error >/dev/null; then
  echo "install-npm: canopen $(node -p "require('canopen/package.json').version") in tests/npm/node_modules"
else
  echo "install-npm: npm install failed (registry unreachable?); the npm interop tests will skip (or fail under CI=true)" >&2
fi
exit 0
