#!/bin/bash
# Two people chat through two `tessary chat` prompts in a terminal multiplexer, checked by
# what the screens show: each adds the other, sees the other come online, a message
# arrives with its time and delivery status, a message for another chat is marked, a
# finished line stays on screen once with the prompt below it, output arriving while a
# line is half typed leaves it intact, Ctrl-C clears it, the history is there after a
# restart, a second program on a data folder is refused, /quit and Ctrl-D end the programs.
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
  for s in a b b2 c; do
    echo "--- screen $s"
    tmux -S "$sock" capture-pane -p -J -S -200 -t "=$s:" 2>/dev/null || true
    echo "--- log $s"
    tail -20 "$root/$s/tessary.log" 2>/dev/null || true
  done
  exit 1
}

screen() { tmux -S "$sock" capture-pane -p -J -S -1000 -t "=$1:" | sed 's/ *$//'; }
# The visible part only; its last non-empty line is where the prompt is.
last_line() { tmux -S "$sock" capture-pane -p -J -t "=$1:" | sed 's/ *$//; /^$/d' | tail -1; }

# Pane $1 shows line $2 exactly once.
once() {
  local n
  n=$(screen "$1" | grep -cxF -- "$2" || true)
  [ "$n" = 1 ] || fail "screen $1 shows '$2' $n times, not once"
}

# No prompt glued to a line before it, no stray '> ' starting a line.
screen_clean() {
  if screen "$1" | grep -E '(alice|bob|carol)> .*(alice|bob|carol)>( |$)'; then fail "screen $1 has a prompt glued to a line"; fi
  if screen "$1" | grep -E '^> '; then fail "screen $1 has a line starting with '> '"; fi
  return 0
}

# Waits until the prompt line of pane $1 is $2.
wait_prompt() {
  local deadline=$((SECONDS + 10))
  until [ "$(last_line "$1")" = "$2" ]; do
    [ $SECONDS -lt $deadline ] || fail "screen $1 ends with '$(last_line "$1")', not '$2'"
    sleep 0.2
  done
}

# Waits until pane $1 shows text $2 on $3 lines, for at most $4 seconds.
wait_count() {
  local deadline=$((SECONDS + $4))
  until [ "$(screen "$1" | grep -cF -- "$2")" -ge "$3" ]; do
    [ $SECONDS -lt $deadline ] || fail "screen $1 never showed '$2' $3 times"
    sleep 0.2
  done
}

# Waits until pane $1 shows text $2, for at most $3 seconds.
wait_screen() {
  local deadline=$((SECONDS + $3))
  until tmux -S "$sock" capture-pane -p -J -S -1000 -t "=$1:" | grep -qF -- "$2"; do
    [ $SECONDS -lt $deadline ] || fail "screen $1 never showed '$2'"
    sleep 0.2
  done
}

port=$((30000 + RANDOM % 20000))
mkdir -p "$root/swarm"
"$dht" --port "$port" --count 8 --data-dir "$root/swarm" >"$root/swarm.log" 2>&1 &
dht_pid=$!
echo "router = 127.0.0.1:$port" >"$root/deployment.conf"

# The shell around each program ignores SIGINT: Ctrl-C is for the program's line editor.
for s in a b c; do
  user=$(case $s in a) echo alice ;; b) echo bob ;; c) echo carol ;; esac)
  tmux -S "$sock" new-session -d -s "$s" -x 200 -y 50 \
    "trap '' INT; $tessary --data-dir $root/$s --deployment $root/deployment.conf chat $user; echo '[exited]'; sleep 600"
done
wait_screen a "signed in as alice" 60
wait_screen b "signed in as bob" 60
wait_screen a "no contacts yet: add one with /add KEY NAME" 10
key_of() { screen "$1" | grep -o 'signed in as [a-z]* ([0-9a-f]\{64\})' | grep -o '[0-9a-f]\{64\}'; }
alice_key=$(key_of a)
bob_key=$(key_of b)
wait_screen a "your key, to give to them: $alice_key" 10
wait_screen c "signed in as carol" 60
carol_key=$(key_of c)

# A second program on a data folder in use is refused and names the holder.
if refused=$("$tessary" --data-dir "$root/b" --deployment "$root/deployment.conf" chat bob </dev/null 2>&1); then
  fail "a second tessary on bob's data folder ran: $refused"
fi
echo "$refused" | grep -q "in use by process [0-9]" || fail "the refusal does not name the process: $refused"

# carol has not added alice yet and stays alice's current contact; bob's key goes in upper case.
tmux -S "$sock" send-keys -t =a: "/add $carol_key carol" Enter
wait_screen a "added carol" 10
wait_prompt a "alice>"
once a "alice> /add $carol_key carol"
tmux -S "$sock" send-keys -t =a: "/add ${bob_key^^} bob" Enter
tmux -S "$sock" send-keys -t =b: "/add $alice_key alice" Enter
wait_screen a "added bob" 10
tmux -S "$sock" send-keys -t =a: "/add $bob_key robert" Enter
wait_screen a "this key is your contact bob already" 10
tmux -S "$sock" send-keys -t =a: "/add $alice_key me" Enter
wait_screen a "that is your own key" 10
tmux -S "$sock" send-keys -t =a: "/frobnicate" Enter
wait_screen a "unknown command /frobnicate: try /help" 10
tmux -S "$sock" send-keys -t =a: "/whoami" Enter
wait_screen a "alice $alice_key" 10
wait_prompt a "alice>"
once a "alice> /whoami"
wait_screen a "bob is online" 120
wait_screen b "alice is online" 120

# carol is not there for alice yet: the node keeps the message, and the screen says so;
# once carol adds alice, it arrives.
tmux -S "$sock" send-keys -t =a: "hello carol" Enter
wait_screen a "[#1 to carol: waiting: carol is not online" 30
tmux -S "$sock" send-keys -t =c: "/add $alice_key alice" Enter
wait_screen c "alice is online" 120
wait_screen a "[#1 to carol: carol is online; the node sends it now]" 30
wait_screen c "alice: hello carol" 60
tmux -S "$sock" send-keys -t =a: "/ping bob" Enter
wait_screen a "ping bob: reachable" 30
tmux -S "$sock" send-keys -t =a: "   " Enter

# Output arriving while alice types lands above her half-typed line.
tmux -S "$sock" send-keys -t =a: "half typed"
wait_prompt a "alice> half typed"
tmux -S "$sock" send-keys -t =b: "/msg alice hi alice" Enter
wait_screen a "bob: hi alice   <- not the current chat; /to bob" 30
screen a | grep -qE '^\[[0-9]{2}:[0-9]{2}\] bob: hi alice' || fail "bob's message has no HH:MM time"
wait_prompt a "alice> half typed"
tmux -S "$sock" send-keys -t =a: C-c
wait_prompt a "alice>"
tmux -S "$sock" send-keys -t =a: "/to bob" Enter
wait_screen a "talking to bob (1 unread" 10

tmux -S "$sock" send-keys -t =a: "hello bob" Enter
wait_screen b "alice: hello bob" 30
screen b | grep -qE '^\[[0-9]{2}:[0-9]{2}\] alice: hello bob$' || fail "alice's message has no HH:MM time"
wait_screen a "#2 to bob: delivered]" 30
once a "alice> hello bob"

tmux -S "$sock" send-keys -t =a: "/contacts" Enter
wait_screen a "* bob  online" 10
wait_screen a "  carol  online" 10
wait_prompt a "alice>"
once a "alice> /contacts"
tmux -S "$sock" send-keys -t =a: "/mute" Enter
wait_screen a "no call: nothing to mute" 10

tmux -S "$sock" send-keys -t =a: "/call bob" Enter
wait_screen a "calling bob" 20
wait_screen b "alice is calling: /answer or /reject" 30
tmux -S "$sock" send-keys -t =a: "/call bob" Enter
wait_screen a "you are in a call already" 10
tmux -S "$sock" send-keys -t =b: "/answer" Enter
wait_screen a "in a call with bob" 20
wait_screen b "in a call with alice" 20
tmux -S "$sock" send-keys -t =a: "/mute" Enter
wait_screen a "microphone muted" 10
# carol calls alice during the call: turned down as busy, and carol is told.
tmux -S "$sock" send-keys -t =c: "/call alice" Enter
wait_screen a "carol called while you are in a call; turned down as busy" 30
wait_screen c "alice declined or did not answer" 30
tmux -S "$sock" send-keys -t =b: "/hangup" Enter
wait_screen a "the call with bob ended" 20
wait_screen b "the call with alice ended" 20

# A call turned down: the caller is told, the one who turned it down too.
tmux -S "$sock" send-keys -t =a: "/call bob" Enter
wait_count b "alice is calling: /answer or /reject" 2 30
tmux -S "$sock" send-keys -t =b: "/reject" Enter
wait_screen b "turned down the call from alice" 10
wait_screen a "bob declined or did not answer" 20
screen_clean a
screen_clean b

# bob's history is there after a restart, and Up brings back what he typed.
tmux -S "$sock" send-keys -t =b: "/quit" Enter
wait_screen b "[exited]" 60
tmux -S "$sock" new-session -d -s b2 -x 200 -y 50 \
  "trap '' INT; $tessary --data-dir $root/b --deployment $root/deployment.conf chat bob; echo '[exited]'; sleep 600"
wait_screen b2 "signed in as bob" 60
tmux -S "$sock" send-keys -t =b2: "/history alice" Enter
wait_screen b2 "messages with alice" 10
screen b2 | grep -qE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\] alice: hello bob$' ||
  fail "bob's history after a restart lacks alice's message"
screen b2 | grep -qE '\] bob: hi alice$' || fail "bob's history after a restart lacks his own message"
tmux -S "$sock" send-keys -t =b2: Up
wait_prompt b2 "bob> /history alice"
tmux -S "$sock" send-keys -t =b2: Up
wait_prompt b2 "bob> /quit"
tmux -S "$sock" send-keys -t =b2: C-c
wait_prompt b2 "bob>"

tmux -S "$sock" send-keys -t =b2: "/quit" Enter
tmux -S "$sock" send-keys -t =a: C-d
wait_screen b2 "[exited]" 60
wait_screen a "[exited]" 60
tmux -S "$sock" send-keys -t =c: "/quit" Enter
wait_screen c "[exited]" 60
screen_clean a
screen_clean b2
screen_clean c
echo "PASS"
