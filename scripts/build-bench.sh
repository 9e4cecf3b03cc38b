#!/usr/bin/env bash
# Configures the release build and builds every benchmark program with what
# it needs, without running any: a benchmark that no longer builds shows at
# once. Timing runs are by hand (README, Benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset bench
