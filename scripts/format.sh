#!/bin/bash
# Formats the product folders with the checked-in .clang-format.
# Usage: scripts/format.sh           rewrite every product file in place
#        scripts/format.sh --check   list the files that are not formatted; exit 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."
folders=(platform win32 bencode sip dht storage transport voice presence gateway communicator directory telemetry
         useragent facade tools)
mapfile -t files < <(git ls-files "${folders[@]/%//*.cpp}" "${folders[@]/%//*.h}")
if [ "${1:-}" = "--check" ]; then
  unformatted=()
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
  done
  if [ ${#unformatted[@]} -gt 0 ]; then
    printf 'not formatted (scripts/format.sh fixes them):\n'
    printf '  %s\n' "${unformatted[@]}"
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
else
  clang-format -i "${files[@]}"
fi
