#!/bin/bash
# The main job: a local node in the foreground with its defaults (Ctrl-C stops it).
# Installs and builds what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh normal tessary-node >/dev/null
exec build/tools/tessary-node/tessary-node "$@"
