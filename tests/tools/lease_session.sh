#!/bin/bash
# One watch root brought up again and again within the PC side's lease time, more often
# than its DHCP server has addresses: each round brings the link up in the station
# layout (`pc`), the watch's own DHCP client takes a lease on wlan0, and `down` takes
# the link away again, as every `run` does at its end. The last round is a download
# session of the service itself, which must get its lease and connect as well.
#   lease_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"

# one more than the pool of 192.168.50.100-120 holds, and the service's round
rounds=23
session_build_watch
for round in $(seq $((rounds - 1))); do
  "$top/tools/emulated-watch" pc "$watch" -- true || fail "round $round: pc status $?"
  # -q: ends once leased; -n: fails after three discovers a second apart with no offer
  ip netns exec "$watch_ns" "$root/system/bin/dhcp" -q -n -i wlan0 -T 1 -t 3 \
    -s "$root/system/bin/udhcp_script.vx" >"$work/dhcp.out" 2>&1 ||
    fail "round $round: no lease: $(tail -1 "$work/dhcp.out")"
  ip -n "$watch_ns" -4 addr show dev wlan0 | grep -qE 'inet 192\.168\.50\.(10[0-9]|11[0-9]|120)/24' ||
    fail "round $round: wlan0 holds no address of the pool"
  "$top/tools/emulated-watch" down "$watch" || fail "round $round: down status $?"
  [ "$failures" -eq 0 ] || exit 1
done

pc_download "round $rounds" "$work/sim.out" "$work/run.out" 120 --timeout 60 \
  tarq "cmd 103 1" "ack 103 0" expect-close
grep -qx 'request: Reboot_qf_update\\n' "$work/run.out" || fail "round $rounds: no reboot request"
session_report "lease session"
