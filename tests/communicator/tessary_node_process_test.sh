#!/bin/bash
# tessary-node as a process: bad arguments fail with one line; a started node logs
# that it listens and stops within a second of SIGINT with exit status 0.
set -u
node=$1
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; cat "$work/out" 2>/dev/null; exit 1; }

"$node" --sip-port 0x12 >/dev/null 2>"$work/err" && fail "bad --sip-port accepted"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "expected one error line"
"$node" --bogus 1 >/dev/null 2>&1 && fail "unknown option accepted"
"$node" --help | grep -q -- --router || fail "--help lacks --router"

sip_port=$((20000 + RANDOM % 10000))
echo "router = 127.0.0.1:9" > "$work/deployment"
"$node" --data-dir "$work/data" --sip-port "$sip_port" --dht-port $((sip_port + 10000)) \
        --deployment "$work/deployment" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 50); do grep -q "listening on port $sip_port locally" "$work/out" && break; sleep 0.1; done
grep -q "listening on port $sip_port locally" "$work/out" || fail "no listening line"
[ -d "$work/data" ] || fail "data folder not created"
start=$(date +%s%N)
kill -INT "$pid"
wait "$pid"; status=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$elapsed_ms" -lt 1000 ] || fail "stop took ${elapsed_ms} ms"
grep -q "shutdown complete. exiting" "$work/out" || fail "no shutdown line"
echo "ok: stopped in ${elapsed_ms} ms"
