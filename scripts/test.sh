#!/bin/bash
# The whole test suite, as CI runs it. Installs and builds what is missing first.
#   format check          every product file formatted as .clang-format says
#   optimised build       every test (quick, slow, swarm, pjsua and any other label)
#   sanitizer build       clang, ASan and UBSan: the quick and slow tests, not the swarms, labs and
#                         pjsua (they run in the optimised build); then every fuzz target over its seeds
#   ThreadSanitizer build the tests labelled threads
# Usage: scripts/test.sh [fuzz-seconds-per-target]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${1:-5}
jobs=$(nproc)
timings=()

stage() {
  local name=$1 started=$SECONDS
  shift
  echo "== $name"
  "$@"
  timings+=("$(printf '%-34s %4ds' "$name" $((SECONDS - started)))")
}

# ctest over a build folder: the tests with a label matching $2 and none matching $3.
labelled_tests() {
  local dir=$1 labels=$2 excluded=${3:-} extra=()
  [ -n "$excluded" ] && extra=(-LE "$excluded")
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 900 --no-tests=error -L "$labels" "${extra[@]}"
}

# ThreadSanitizer maps its shadow memory at fixed places, which address-space randomisation with
# many bits can collide with; its tests run without randomisation where setarch allows it.
tsan_tests() {
  local run=()
  setarch "$(uname -m)" -R true 2>/dev/null && run=(setarch "$(uname -m)" -R)
  "${run[@]}" ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 900 --no-tests=error -L '^threads$'
}

# Leaks that belong to system libraries are not ours to report.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

stage "format check" bash -c 'bash scripts/setup.sh && bash scripts/format.sh --check'
stage "optimised build" bash scripts/build.sh normal
stage "optimised build: all tests" ctest --test-dir build --output-on-failure -j"$jobs" --timeout 900
stage "sanitizer build" bash scripts/build.sh sanitize tests_quick tests_slow fuzzers
stage "sanitizer build: quick, slow tests" labelled_tests build-sanitize '^(quick|slow)$' '^(swarm|pjsua|lab)$'
stage "sanitizer build: fuzzers" bash scripts/fuzz.sh "$fuzz_seconds"
stage "ThreadSanitizer build" bash scripts/build.sh thread tests_threads
stage "ThreadSanitizer build: threads tests" tsan_tests

echo "== timings"
printf '%s\n' "${timings[@]}"
echo "total: $((SECONDS / 60))m $((SECONDS % 60))s"
