#!/bin/bash
# Installs what is missing, then configures and builds.
# Usage: scripts/build.sh [normal|sanitize|thread] [targets...]
#   normal    build/           the optimised build, with benchmarks
#   sanitize  build-sanitize/  clang with AddressSanitizer and UndefinedBehaviorSanitizer; the tests
#                              and the libFuzzer targets (target `fuzzers`)
#   thread    build-tsan/      clang with ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}; shift || true
bash scripts/setup.sh
case "$kind" in
  normal)   dir=build;          cc=;      flags=() ;;
  sanitize) dir=build-sanitize; cc=clang; flags=(-DTSY_SANITIZE=address -DTSY_FUZZ=ON) ;;
  thread)   dir=build-tsan;     cc=clang; flags=(-DTSY_SANITIZE=thread) ;;
  *) echo "build.sh: unknown build kind '$kind'" >&2; exit 2 ;;
esac
# A folder configured earlier with another compiler starts afresh.
if [ -n "$cc" ] && [ -f "$dir/CMakeCache.txt" ] &&
   ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/$cc++\$" "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
generator=() compilers=()
if [ ! -f "$dir/CMakeCache.txt" ]; then
  command -v ninja >/dev/null && generator=(-G Ninja)
  [ -n "$cc" ] && compilers=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cc++")
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
cmake -S . -B "$dir" "${generator[@]}" "${compilers[@]}" "${flags[@]}" "${launcher[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j"$(nproc)" --target "$@"
else
  cmake --build "$dir" -j"$(nproc)"
fi
