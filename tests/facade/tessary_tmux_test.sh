#!/bin/bash
# Two people chat through two `tessary chat` prompts in a terminal multiplexer, checked by
# what the screens show: each adds the other, sees the other come online, a message
# arrives with its delivery status, /quit and Ctrl-D end the programs.
# Usage: tessary_tmux_test.sh TESSARY TESSARY_DHT
set -euo pipefail
tessary=$1
dht=$2
root=$(mktemp -d)
sock="$root/tmux.sock"
dht_pid=
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  [ -n "$dht_pid" ] && kill "$dht_pid" 2>/dev/null && wait "$dht_pid" 2>/dev/null || true
  [ -n "${KEEP_ROOT:-}" ] && echo "kept $root" || rm -rf "$root"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for s in a b; do
    echo "--- screen $s"
    tmux -S "$sock" capture-pane -p -J -S -200 -t "$s" 2>/dev/null || true
    echo "--- log $s"
    tail -20 "$root/$s/tessary.log" 2>/dev/null || true
  done
  exit 1
}

# Waits until pane $1 shows text $2, for at most $3 seconds.
wait_screen() {
  local deadline=$((SECONDS + $3))
  until tmux -S "$sock" capture-pane -p -J -S -1000 -t "$1" | grep -qF -- "$2"; do
    [ $SECONDS -lt $deadline ] || fail "screen $1 never showed '$2'"
    sleep 0.2
  done
}

port=$((30000 + RANDOM % 20000))
mkdir -p "$root/swarm"
"$dht" --port "$port" --count 8 --data-dir "$root/swarm" >"$root/swarm.log" 2>&1 &
dht_pid=$!
echo "router = 127.0.0.1:$port" >"$root/deployment.conf"

for s in a b; do
  user=$([ $s = a ] && echo alice || echo bob)
  tmux -S "$sock" new-session -d -s "$s" -x 200 -y 50 \
    "$tessary --data-dir $root/$s --deployment $root/deployment.conf chat $user; echo '[exited]'; sleep 600"
done
wait_screen a "signed in as alice" 60
wait_screen b "signed in as bob" 60
key_of() { tmux -S "$sock" capture-pane -p -J -S -1000 -t "$1" | grep -o 'signed in as [a-z]* ([0-9a-f]\{64\})' | grep -o '[0-9a-f]\{64\}'; }
alice_key=$(key_of a)
bob_key=$(key_of b)

tmux -S "$sock" send-keys -t a "/add $bob_key bob" Enter
tmux -S "$sock" send-keys -t b "/add $alice_key alice" Enter
wait_screen a "added bob" 10
wait_screen a "bob is online" 120
wait_screen b "alice is online" 120

tmux -S "$sock" send-keys -t a "hello bob" Enter
wait_screen b "alice: hello bob" 30
wait_screen a "[#1 to bob: delivered]" 30
tmux -S "$sock" send-keys -t b "/msg alice hi alice" Enter
wait_screen a "bob: hi alice" 30

tmux -S "$sock" send-keys -t a "/contacts" Enter
wait_screen a "bob  online" 10

tmux -S "$sock" send-keys -t a "/call bob" Enter
wait_screen a "calling bob" 20
wait_screen b "alice is calling: /answer or /reject" 30
tmux -S "$sock" send-keys -t b "/answer" Enter
wait_screen a "in a call with bob" 20
wait_screen b "in a call with alice" 20
tmux -S "$sock" send-keys -t a "/mute" Enter
wait_screen a "microphone level" 10
tmux -S "$sock" send-keys -t b "/hangup" Enter
wait_screen a "the call with bob ended" 20
wait_screen b "the call with alice ended" 20

tmux -S "$sock" send-keys -t b "/quit" Enter
tmux -S "$sock" send-keys -t a C-d
wait_screen b "[exited]" 60
wait_screen a "[exited]" 60
echo "PASS"
