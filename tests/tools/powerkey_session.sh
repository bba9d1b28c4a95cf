#!/bin/bash
# The power-key switch on an emulated watch: airflash in download mode waits for Wi-Fi
# as a WPS station (the PC side serves no lease), two presses of the power key end that
# connection manager and bring the watch's own access point up with the real connection
# manager and Wi-Fi library; the PC side then takes a lease from it. Presses after the
# switch change nothing. A second run starts with two presses already waiting in the node.
#   powerkey_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"

session_build_watch
console() { grep -v -E '^[0-9a-f]{8}  |^\*$' "$work/run.out"; }
# waits until the console has a line matching $1 (bounded by a minute, for a hang)
wait_console() {
  local _
  for _ in $(seq 600); do grep -q -- "$1" "$work/run.out" && return 0; sleep 0.1; done
  return 1
}
# the command lines of the processes in the watch's namespace
watch_procs() {
  local p
  for p in $(ip netns pids "$watch_ns" 2>/dev/null); do
    tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline" && echo
  done
}
report() {
  echo "--- airflash"; console | tail -60
  echo "--- stand-ins"; cat "$root/tmp/standins.log" 2>/dev/null
  echo "--- watch processes"; watch_procs
}

EMULATED_WATCH_NO_LEASE=1 "$top/tools/emulated-watch" run "$root" -- --mode download --ip 192.168.50.1 \
  --port 13579 >"$work/run.out" 2>&1 &
run=$!
pids+=("$run")

# State 0 in WPS mode: the station is associated but gets no address.
wait_console 'zq_input_monitor: event_node: \[/dev/input/event2\]' || fail "no event node"
wait_console 'Wait for AP connection' || fail "station did not associate"
grep -q 'qf_cm_wait_for_setup: Connected' "$work/run.out" && fail "station connected without a lease"
before=$(python3 "$top/tests/tools/watch_screen.py" log "$root/tmp/screen/latest.png")
[ "${before:-0}" -gt 0 ] || fail "no log lines on the screen before the presses"
[ "$failures" -eq 0 ] || { report; exit 1; }

# Two presses: the switch.
timeout 30 "$top/tools/watch-key" "$root" 2 20 >"$work/key1.out" 2>&1 || fail "watch-key status $?"
grep -q dropped "$work/key1.out" && fail "presses not read: $(cat "$work/key1.out")"
wait_console 'zq_input_monitor: key pressed 2/2' || fail "second press not logged"
wait_console 'qf_cm_setup_ap' || fail "no soft-AP manager"
for _ in $(seq 600); do
  ip -n "$watch_ns" -4 addr show dev wlan0 2>/dev/null | grep -q 'inet 192\.168\.49\.1/24' &&
    watch_procs | grep -q 'udhcpd .*/vendor/etc/wifi/dhcpd.conf' && break
  sleep 0.1
done
ip -n "$watch_ns" -4 addr show dev wlan0 | grep -q 'inet 192\.168\.49\.1/24' || fail "wlan0 is not 192.168.49.1/24"
watch_procs | grep -q 'udhcpd .*/vendor/etc/wifi/dhcpd.conf' || fail "no DHCP server of the access point"
grep -q '^/system/bin/hostapd -t -n QW-7000-' "$root/tmp/standins.log" || fail "access-point daemon not started"
# The old manager has ended: no further WPS attempt, the supplicant and the station's
# DHCP client are gone.
sed -n '/key pressed 2\/2/,$p' "$work/run.out" | grep -q 'Run wifi connection' && fail "WPS attempt after the switch"
watch_procs | grep -q 'wpa_supplicant' && fail "supplicant still runs"
watch_procs | grep -q 'udhcpc' && fail "station DHCP client still runs"
# The screen: the log cleared, then title line 2 "Connection MODE Change".
shown=$(python3 "$top/tests/tools/watch_screen.py" "$root" "Connection MODE Change") ||
  fail "screen never showed Connection MODE Change"
[ -z "$shown" ] || [ "${shown#* }" -eq 0 ] || fail "log not cleared at the switch ($shown)"

# The PC side takes a lease from the watch's access point; the manager reports it.
timeout 40 "$top/tools/emulated-watch" pc "$root" -- /usr/bin/busybox udhcpc -f -n -q -i pc0 -T 1 -t 30 \
  -s "$root/pc/udhcpc.script" >"$work/udhcpc.out" 2>&1 &
client=$!
pids+=("$client")
wait "$client" || fail "PC side got no lease: $(tail -3 "$work/udhcpc.out")"
wait_console 'IP : 192\.168\.49\.' || fail "no completed soft-AP report"
wait_console 'qf_cm_wait_for_setup: Connected' || fail "main loop not released"

# Presses in soft-AP mode: the monitor has ended, nothing switches again.
timeout 30 "$top/tools/watch-key" "$root" 2 3 >"$work/key2.out" 2>&1 || fail "watch-key status $?"
sleep 1
[ "$(grep -c 'zq_input_monitor: key pressed' "$work/run.out")" -eq 2 ] || fail "presses after the switch counted"
[ "$(grep -c 'qf_cm_setup_ap' "$work/run.out")" -eq 1 ] || fail "a second switch"
ip -n "$watch_ns" -4 addr show dev wlan0 | grep -q 'inet 192\.168\.49\.1/24' || fail "access point gone"
watch_procs | grep -qF "$out/airflash --mode download" || fail "airflash no longer runs"
kill -0 "$run" 2>/dev/null || fail "emulated-watch run ended"

[ "$failures" -eq 0 ] || report

# The end of the run: it takes both namespaces down.
kill "$run" 2>/dev/null
wait "$run" 2>/dev/null
pids=()
! ip netns list | grep -qw -e "$watch_ns" -e "$pc_ns" || fail "namespace left behind"
[ "$failures" -eq 0 ] || exit 1

# Presses made before airflash starts wait in the node and reach the monitor as soon as
# it opens it, early in start-up: the process survives them and switches.
mv "$work/run.out" "$work/run-first.out"
ap_starts=$(grep -c '^/system/bin/hostapd -t -n' "$root/tmp/standins.log")
timeout 60 "$top/tools/watch-key" "$root" 2 >"$work/key3.out" 2>&1 &
key=$!
pids+=("$key")
EMULATED_WATCH_NO_LEASE=1 "$top/tools/emulated-watch" run "$root" -- --mode download --ip 192.168.50.1 \
  --port 13579 >"$work/run.out" 2>&1 &
run=$!
pids+=("$run")
wait "$key" || fail "queued presses: watch-key status $?"
grep -q dropped "$work/key3.out" && fail "queued presses not read: $(cat "$work/key3.out")"
wait_console 'zq_input_monitor: key pressed 2/2' || fail "queued presses: second press not logged"
wait_console 'qf_cm_setup_ap' || fail "queued presses: no soft-AP manager"
for _ in $(seq 600); do
  [ "$(grep -c '^/system/bin/hostapd -t -n' "$root/tmp/standins.log")" -gt "$ap_starts" ] && break
  sleep 0.1
done
[ "$(grep -c '^/system/bin/hostapd -t -n' "$root/tmp/standins.log")" -gt "$ap_starts" ] ||
  fail "queued presses: access-point daemon not started"
watch_procs | grep -qF "$out/airflash --mode download" || fail "queued presses: airflash no longer runs"
kill -0 "$run" 2>/dev/null || fail "queued presses: emulated-watch run ended"
[ "$failures" -eq 0 ] || report

kill "$run" 2>/dev/null
wait "$run" 2>/dev/null
pids=()
! ip netns list | grep -qw -e "$watch_ns" -e "$pc_ns" || fail "namespace left behind"

[ "$failures" -eq 0 ] || exit 1
echo "power-key session: all checks passed"
