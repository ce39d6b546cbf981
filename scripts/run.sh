#!/bin/bash
# The main job: a chat on this machine with nothing else running. Builds what is missing,
# starts a local DHT swarm and a second installation, "bob", that answers every message
# with its own text and every call with what it hears half a second later, then opens
# `tessary chat alice` with bob as a contact. Ctrl-D or
# /quit at the prompt stops everything this script started.
#
# Environment: TESSARY_DEMO_DIR (default ~/.local/share/tessary-demo) holds the two data
# folders, the swarm's state and the logs; TESSARY_DHT_PORT (default 10000) is the first
# port of the local swarm.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh normal tessary tessary-dht >/dev/null

demo=${TESSARY_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/tessary-demo}
port=${TESSARY_DHT_PORT:-10000}
tessary=build/tools/tessary/tessary
mkdir -p "$demo/alice" "$demo/bob" "$demo/swarm"
chmod 700 "$demo" "$demo/alice" "$demo/bob"
echo "router = 127.0.0.1:$port" > "$demo/deployment.conf"
# Bob's calls go to the echo sound device: he says back what he heard.
printf 'router = 127.0.0.1:%s\nsound_device = echo\n' "$port" > "$demo/bob.conf"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

build/tools/tessary-dht/tessary-dht --port "$port" --count 8 --data-dir "$demo/swarm" >"$demo/swarm.log" 2>&1 &
pids+=($!)

run() { "$tessary" --data-dir "$demo/$1" --deployment "$demo/deployment.conf" "${@:2}"; }
echo "demo: creating alice and bob in $demo"
alice_key=$(run alice init alice)
bob_key=$(run bob init bob)

"$tessary" --data-dir "$demo/bob" --deployment "$demo/bob.conf" echo bob --contact "$alice_key=alice" \
  >"$demo/bob.log" 2>&1 &
pids+=($!)

echo "demo: bob ($bob_key) echoes what you send him; /call bob and you hear yourself"
run alice chat alice --contact "$bob_key=bob"
