#!/bin/bash
# The NAT lab's network, made of network namespaces on this machine only:
#
#   PREFIX-pub  the "public" segment 203.0.113.0/24 on a bridge: DHT router .10,
#               relay server .11, TURN server .12 and its second address .13 (which
#               miniupnpd's STUN check of its own reachability needs)
#   PREFIX-r1   home router 1: wan 203.0.113.1, lan 10.1.0.1/24, masquerading
#   PREFIX-r2   home router 2: wan 203.0.113.2, lan 10.2.0.1/24, masquerading
#   PREFIX-h1   home 1's computer 10.1.0.2, default route via r1
#   PREFIX-h2   home 2's computer 10.2.0.2, default route via r2
#
# Nothing routes out of the lab: the routers have no default route and the public
# segment has no uplink.
#
# Usage: nat_lab.sh up PREFIX | down PREFIX | nat PREFIX ROUTER random|keep-port|upnp
#        | netem PREFIX ROUTER on|off | readdress PREFIX HOST NEW_ADDRESS
set -euo pipefail

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

down() {
  local prefix=$1
  for ns in pub r1 r2 h1 h2; do
    if [ -f "/run/tessary-lab/$prefix-$ns.pid" ]; then
      kill "$(cat "/run/tessary-lab/$prefix-$ns.pid")" 2>/dev/null || true
      rm -f "/run/tessary-lab/$prefix-$ns.pid"
    fi
    # Every process still inside the namespace goes with it.
    if ip netns pids "$prefix-$ns" >/dev/null 2>&1; then
      for pid in $(ip netns pids "$prefix-$ns"); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$prefix-$ns" 2>/dev/null || true
    fi
  done
  rm -rf "/run/tessary-lab/$prefix"
}

# Labs left behind by runs that were killed: their owner's pid is gone.
sweep_stale() {
  for ns in $(ip netns list | awk '{print $1}' | grep -E '^tsylab[0-9]+-' || true); do
    local owner=${ns%%-*}
    owner=${owner#tsylab}
    kill -0 "$owner" 2>/dev/null || down "tsylab$owner"
  done
}

veth() {  # veth NS1 IF1 NS2 IF2
  ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"
}

up() {
  local prefix=$1
  sweep_stale
  down "$prefix"
  mkdir -p "/run/tessary-lab/$prefix"
  for ns in pub r1 r2 h1 h2; do
    ip netns add "$prefix-$ns"
    in_ns "$prefix-$ns" ip link set lo up
  done
  local pub=$prefix-pub
  in_ns "$pub" ip link add br0 type bridge
  in_ns "$pub" ip link set br0 up
  for a in 10 11 12 13; do in_ns "$pub" ip addr add "203.0.113.$a/24" dev br0; done
  for i in 1 2; do
    local r=$prefix-r$i h=$prefix-h$i
    veth "$pub" "up$i" "$r" wan
    in_ns "$pub" ip link set "up$i" master br0
    in_ns "$pub" ip link set "up$i" up
    in_ns "$r" ip addr add "203.0.113.$i/24" dev wan
    in_ns "$r" ip link set wan up
    veth "$r" lan "$h" eth0
    in_ns "$r" ip addr add "10.$i.0.1/24" dev lan
    in_ns "$r" ip link set lan up
    in_ns "$r" sysctl -qw net.ipv4.ip_forward=1
    in_ns "$h" ip addr add "10.$i.0.2/24" dev eth0
    in_ns "$h" ip link set eth0 up
    in_ns "$h" ip route add default via "10.$i.0.1"
    nat "$prefix" "r$i" random
  done
}

# The router's NAT: "random" maps every flow to its own port (address-and-port
# dependent mapping and filtering); "keep-port" keeps the source port where it can;
# "upnp" keeps ports and runs miniupnpd (UPnP and NAT-PMP) on the LAN side. miniupnpd
# takes the documentation ranges for private ones; its STUN check against the lab's TURN
# server (running by then) shows it that the address is reachable as it stands.
nat() {
  local prefix=$1 router=$2 kind=$3 r=$1-$2
  local i=${router#r}
  stop_upnp "$prefix" "$router"
  in_ns "$r" nft flush ruleset
  local flags=""
  [ "$kind" = random ] && flags="random"
  in_ns "$r" nft -f - <<NFT
table inet lab {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan" masquerade $flags
  }
  chain postrouting_miniupnpd { }
}
NFT
  in_ns "$r" conntrack -F >/dev/null 2>&1 || true
  [ "$kind" = upnp ] || return 0
  local folder=/run/tessary-lab/$prefix
  cat > "$folder/miniupnpd-$router.conf" <<CONF
ext_ifname=wan
listening_ip=lan
http_port=0
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=no
notify_interval=60
ext_perform_stun=yes
ext_stun_host=203.0.113.12
ext_stun_port=3478
uuid=3e6a8d2c-5d2e-4a1b-9c7f-00000000000$i
upnp_table_name=lab
upnp_nat_table_name=lab
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 10.$i.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  ip netns exec "$r" miniupnpd -d -f "$folder/miniupnpd-$router.conf" -P "$folder/miniupnpd-$router.pid" \
    > "$folder/miniupnpd-$router.log" 2>&1 &
  echo $! > "/run/tessary-lab/$prefix-$router.pid"
  sleep 0.5
}

stop_upnp() {
  local prefix=$1 router=$2
  local pidfile=/run/tessary-lab/$prefix-$router.pid
  if [ -f "$pidfile" ]; then
    kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
    sleep 0.3
  fi
}

# 30 % loss and reordering on the router, both ways: tc's netem where the kernel has it,
# else 30 % random loss in the router's forward path (no reordering; prints "loss only").
netem() {
  local prefix=$1 router=$2 state=$3 r=$1-$2
  if [ "$state" = on ]; then
    if in_ns "$r" tc qdisc replace dev wan root netem delay 20ms 10ms loss 30% reorder 30% 50% 2>/dev/null &&
       in_ns "$r" tc qdisc replace dev lan root netem delay 20ms 10ms loss 30% reorder 30% 50% 2>/dev/null; then
      echo "netem"
    else
      in_ns "$r" nft add chain inet lab lossy '{ type filter hook forward priority -10; policy accept; }'
      in_ns "$r" nft add rule inet lab lossy numgen random mod 100 '<' 30 drop
      echo "loss only"
    fi
  else
    in_ns "$r" tc qdisc del dev wan root 2>/dev/null || true
    in_ns "$r" tc qdisc del dev lan root 2>/dev/null || true
    in_ns "$r" nft delete chain inet lab lossy 2>/dev/null || true
  fi
}

# The home computer moves to another address of its network.
readdress() {
  local prefix=$1 host=$2 address=$3 h=$1-$2
  local i=${host#h}
  local old
  old=$(in_ns "$h" ip -4 -o addr show dev eth0 | awk '{print $4}')
  in_ns "$h" ip addr del "$old" dev eth0
  in_ns "$h" ip addr add "$address/24" dev eth0
  in_ns "$h" ip route replace default via "10.$i.0.1"
}

command=${1:-}
shift || true
case "$command" in
  up|down|nat|netem|readdress) "$command" "$@" ;;
  *) echo "nat_lab.sh: unknown command '$command'" >&2; exit 2 ;;
esac
