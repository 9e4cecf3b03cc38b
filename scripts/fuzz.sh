#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ (clang; the preset `fuzz`, configured
# and built here when needed).
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]   fuzz one target or each in turn
#                                            (default: all, 60 s each)
#   scripts/fuzz.sh --replay [TARGET|all]    run each target once over its
#                                            committed corpus (CI: seconds)
#   scripts/fuzz.sh --list                   the target names
#
# A run reads the committed seeds (fuzz/corpus/TARGET) and keeps what it
# finds under build/fuzz/runs/TARGET/: corpus/ the new inputs, crashes/ the
# inputs of crashes, leaks, time-outs and sanitizer reports, log the output.
# At the end it prints per target executions, coverage (cov, ft) and the
# size of the corpus. Runs at low priority (nice 10): the machine is shared.
# To keep a finding as a seed, copy it into fuzz/corpus/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=(eds_reader sim_eds socketcand_codec hub_commands registry profile sdo_client serial_frame
  parameter_channel xml test_definition)
BUILD=build/fuzz

usage() {
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

replay=0
case "${1:-}" in
  --list) printf '%s\n' "${TARGETS[@]}"; exit 0 ;;
  --replay) replay=1; shift ;;
  -h|--help) usage ;;
esac
which="${1:-all}"
seconds="${2:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || usage
if [ "$which" = all ]; then
  chosen=("${TARGETS[@]}")
else
  found=0
  for t in "${TARGETS[@]}"; do [ "$t" = "$which" ] && found=1; done
  [ $found = 1 ] || { echo "fuzz.sh: no target '$which' (--list names them)" >&2; exit 2; }
  chosen=("$which")
fi

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing (scripts/install-deps.sh installs clang and libclang-rt-14-dev)" >&2
  exit 2
fi
[ -f "$BUILD/build.ninja" ] || cmake --preset fuzz >/dev/null
programs=()
for t in "${chosen[@]}"; do programs+=("fuzz_$t"); done
cmake --build "$BUILD" -j2 --target "${programs[@]}"

# The targets' private folders (registry, profile and XML files written for
# each input) go to memory where there is a tmpfs: no disk waits.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
# What the sanitizers and libFuzzer do on a finding: stop, with a report.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

dict_of() { [ -f "fuzz/$1.dict" ] && echo "-dict=fuzz/$1.dict" || true; }

if [ $replay = 1 ]; then
  failed=()
  for t in "${chosen[@]}"; do
    log="$BUILD/runs/$t/replay.log"
    mkdir -p "$(dirname "$log")"
    start=$(date +%s%N)
    if "$BUILD/fuzz/fuzz_$t" -runs=0 -timeout=25 -rss_limit_mb=2048 "fuzz/corpus/$t" >"$log" 2>&1; then
      ms=$((($(date +%s%N) - start) / 1000000))
      printf 'fuzz replay %-18s %3d inputs  ok  (%d.%03d s)\n' "$t" "$(ls "fuzz/corpus/$t" | wc -l)" $((ms / 1000)) $((ms % 1000))
    else
      printf 'fuzz replay %-18s FAILED, see %s\n' "$t" "$log"
      tail -n 40 "$log"
      failed+=("$t")
    fi
  done
  [ ${#failed[@]} = 0 ] || { echo "fuzz replay failed: ${failed[*]}" >&2; exit 1; }
  exit 0
fi

summary=()
status=0
for t in "${chosen[@]}"; do
  run="$BUILD/runs/$t"
  mkdir -p "$run/corpus" "$run/crashes"
  echo "== fuzz_$t for $seconds s (log: $run/log)"
  set +e
  # shellcheck disable=SC2046
  nice -n 10 "$BUILD/fuzz/fuzz_$t" $(dict_of "$t") -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$run/crashes/" "$run/corpus" "fuzz/corpus/$t" >"$run/log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$run/log" | grep -E 'cov: ' | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  verdict=ok
  if [ $rc != 0 ]; then
    verdict="FOUND (exit $rc): $(ls -t "$run/crashes" | head -n 1)"
    grep -m1 -E 'ERROR: |SUMMARY: |runtime error' "$run/log" || true
    status=1
  fi
  summary+=("$(printf '%-18s execs %10s  cov %6s  ft %7s  corpus %-12s %s' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
    "${corp:-?}" "$verdict")")
done
echo
echo "per target: executions, coverage (cov: edges, ft: features), corpus (inputs/bytes), verdict"
printf '%s\n' "${summary[@]}"
exit $status
