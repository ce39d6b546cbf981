#!/bin/bash
# Installs what is missing, then configures and builds. Usage: scripts/build.sh [normal|sanitize] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}; shift || true
bash scripts/setup.sh
case "$kind" in
  normal)   dir=build;          flags=() ;;
  sanitize) dir=build-sanitize; flags=(-DTSY_SANITIZE=ON) ;;
  *) echo "build.sh: unknown build kind '$kind'" >&2; exit 2 ;;
esac
generator=()
[ -f "$dir/CMakeCache.txt" ] || { command -v ninja >/dev/null && generator=(-G Ninja); }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
cmake -S . -B "$dir" "${generator[@]}" "${flags[@]}" "${launcher[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j"$(nproc)" --target "$@"
else
  cmake --build "$dir" -j"$(nproc)"
fi
