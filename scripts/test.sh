#!/bin/bash
# The whole test suite: the optimised build, then the sanitizer build.
# Installs and builds what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
for kind in normal sanitize; do
  bash scripts/build.sh "$kind"
  dir=build; [ "$kind" = sanitize ] && dir=build-sanitize
  echo "== tests ($kind build)"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 900
done
