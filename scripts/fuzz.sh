#!/bin/bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer: the sanitize
# build) and runs each over its seed corpus in fuzz/corpus/<target>, then fuzzes it further.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
#   seconds  fuzzing time after the seeds, per target (default 10; 0 runs the seeds only)
#   target   the targets to run (default: all)
# Fails when a target crashes, when a target has no seeds, or when a seed folder has no target.
# Crashing inputs are kept in build-sanitize/fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}; shift || true
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: seconds must be a whole number, not '$seconds'" >&2; exit 2; }
bash scripts/build.sh sanitize fuzzers
list=build-sanitize/fuzz/fuzzers.txt

declare -A binary
while read -r name path; do
  [ -n "$name" ] && binary[$name]=$path
done < "$list"

failures=()
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  [ -n "${binary[$name]:-}" ] || failures+=("seed folder fuzz/corpus/$name belongs to no fuzz target")
done

targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(printf '%s\n' "${!binary[@]}" | sort)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz targets listed in $list" >&2; exit 1; }
for name in "${targets[@]}"; do
  if [ -z "${binary[$name]:-}" ]; then
    failures+=("$name: no such fuzz target")
    continue
  fi
  corpus=fuzz/corpus/$name
  if [ -z "$(ls -A "$corpus" 2>/dev/null)" ]; then
    failures+=("$name: no seeds in $corpus")
    continue
  fi
  artifacts=build-sanitize/fuzz/artifacts/$name
  mkdir -p "$artifacts"
  work=$(mktemp -d)
  if [ "$seconds" -eq 0 ]; then limit=(-runs=0); else limit=(-max_total_time="$seconds"); fi
  echo "== $name: $(ls "$corpus" | wc -l) seeds, then ${seconds}s"
  if "${binary[$name]}" "${limit[@]}" -timeout=25 -print_final_stats=1 -artifact_prefix="$artifacts/" \
       "$work" "$corpus" >"$work.log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$work.log" | tr '\n' ' '; echo
  else
    tail -n 40 "$work.log"
    failures+=("$name: failed (log above, inputs in $artifacts)")
  fi
  rm -rf "$work" "$work.log"
done

if [ ${#failures[@]} -gt 0 ]; then
  printf 'fuzz.sh: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} targets ran clean"
