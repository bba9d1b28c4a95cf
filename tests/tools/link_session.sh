#!/bin/bash
# The emulated link's layouts back to back: `pc` brings the link up in the station
# layout (the PC's DHCP server starts), `run --mode upload` follows at once and switches
# to the soft-AP layout (the PC's DHCP client takes the watch's lease), an upload session
# ends with its reboot request, and the run takes everything down. Each round is one of
#   after    `pc` has returned when `run` starts (its server may not have settled)
#   overlap  `pc` and `run` start together and take the link in either order
# and after each one no namespace of the watch and no process of its PC side is left.
#   link_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"

session_build_watch
# pid and command line of every running process that mentions this watch's PC side
pc_procs() {
  local p cmd state
  for p in /proc/[0-9]*; do
    state=$(awk '{print $3}' "$p/stat" 2>/dev/null) || continue
    [ "$state" = Z ] && continue
    cmd=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    [[ $cmd == *"$root/pc/"* ]] && echo "${p#/proc/}: $cmd"
  done
  return 0
}
# what a failed round left is shown, then ended by its pid
report_and_end() {
  local p
  echo "--- simulator"; cat "$work/sim.out"
  echo "--- airflash"; grep -v -E '^[0-9a-f]{8}  |^\*$' "$work/run.out" | tail -60
  for p in $(ip netns pids "$pc_ns" 2>/dev/null) $(ip netns pids "$watch_ns" 2>/dev/null) \
    $(pc_procs | cut -d: -f1); do
    kill -9 "$p" 2>/dev/null
  done
  ip netns del "$watch_ns" 2>/dev/null
  ip netns del "$pc_ns" 2>/dev/null
}

round=0
for kind in after overlap after overlap after overlap; do
  round=$((round + 1))
  if [ "$kind" = after ]; then
    "$top/tools/emulated-watch" pc "$watch" -- true || fail "round $round ($kind): pc status $?"
  else
    "$top/tools/emulated-watch" pc "$watch" -- true &
    pc=$!
    pids+=("$pc")
  fi
  timeout 120 "$top/tools/emulated-watch" run "$watch" -- --mode upload --ip 127.0.0.1 --port 13579 \
    >"$work/run.out" 2>&1 &
  run=$!
  pids+=("$run")
  if [ "$kind" = overlap ]; then wait "$pc" || fail "round $round ($kind): pc status $?"; fi
  # airflash connects to the PC's lease, port 13579 of the PC's own namespace
  timeout 100 "$top/tools/emulated-watch" pc "$watch" -- "$out/airflash-pcsim" --address 0.0.0.0 \
    --port 13579 --timeout 90 preamble probe pwrbt expect-close >"$work/sim.out" 2>&1 ||
    fail "round $round ($kind): simulator status $?"
  wait "$run" || fail "round $round ($kind): emulated-watch run status $?"
  pids=()
  grep -q 'request: Reboot_normal\\n\\0' "$work/run.out" || fail "round $round ($kind): no reboot request"
  left=$(ip netns list 2>/dev/null | grep "^aw$id-")
  [ -z "$left" ] || fail "round $round ($kind): namespace left: $left"
  left=$(pc_procs)
  [ -z "$left" ] || fail "round $round ($kind): left running: $left"
  if [ "$failures" -ne 0 ]; then
    report_and_end
    exit 1
  fi
done
echo "link session: all checks passed"
