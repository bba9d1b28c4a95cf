#!/bin/bash
# How the connection tells a dead tool from a paused one, on an emulated watch.
# - A tool that vanishes while the link is down: airflash in download mode waits for
#   its next command; the PC's end of the link goes down and the tool ends there, so its
#   reset never arrives. The service must find the dead peer by itself, go back to
#   connecting and serve a new tool once the link is back.
# - A live tool that stops reading: in upload mode the tool asks for a 2 MiB region and
#   reads nothing for 45 s, more than twice the time that finds a dead peer above. The
#   service's send waits, the connection stays, and every byte arrives once the tool
#   reads again; the rest of the dump and the reboot follow.
#   keepalive_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"

session_build_watch
console() { grep -v -E '^[0-9a-f]{8}  |^\*$' "$work/run.out"; }
# waits until the file $2 (default the console) has a line matching $1, bounded by
# $3 tenths of a second (default two minutes, for a hang)
wait_line() {
  local _
  for _ in $(seq "${3:-1200}"); do grep -q -- "$1" "${2:-$work/run.out}" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# starts a simulator on the PC side listening on 192.168.50.1:13579 with STEPS; its
# pid in `sim`, its output in $work/FILE
start_sim() {  # FILE STEPS...
  local file=$1
  shift
  rm -f "$work/port"
  "$top/tools/emulated-watch" pc "$watch" -- "$out/airflash-pcsim" --address 192.168.50.1 \
    --port 13579 --port-file "$work/port" --timeout 120 "$@" >"$work/$file" 2>&1 &
  sim=$!
  pids+=("$sim")
  wait_line . "$work/port" 600 || fail "simulator $file does not listen"
}
report() {
  for f in sim1.out sim2.out sim3.out; do echo "--- $f"; cat "$work/$f" 2>/dev/null; done
  echo "--- airflash"; console | tail -80
  exit 1
}

# The first tool greets, starts the command phase and then stays silent.
start_sim sim1.out dvif tarq "sleep 300000"
timeout 300 "$top/tools/emulated-watch" run "$watch" -- --mode download --ip 192.168.50.1 \
  --port 13579 >"$work/run.out" 2>&1 &
run=$!
pids+=("$run")
wait_line 'qf_core_set_state: 1 -> 3' || fail "no command phase"
wait_line '<- "LOKE"' "$work/sim1.out" || fail "first tool did not start the command phase"
[ "$failures" -eq 0 ] || report

# The link goes down on the PC's side and the tool ends: its reset is lost.
ip -n "$pc_ns" link set pc0 down || fail "pc0 down"
kill "$sim" 2>/dev/null
wait "$sim" 2>/dev/null
start_sim sim2.out dvif tarq "cmd 103 1" "ack 103 0" expect-close
# Nothing arrives any more: only the service's own probes find the peer dead (the
# probes time out, or the neighbour lookup of the PC fails first).
wait_line 'qf_core_set_state: 3 -> 1' '' 900 || fail "dead peer not found, the service still waits"
console | grep -q -E 'qf_util_sock_recv: Failed to recv: .* \((110|113)\)' || fail "receive did not time out"
ip -n "$pc_ns" link set pc0 up || fail "pc0 up"
[ "$failures" -eq 0 ] || report

# The service reconnects and the new tool's session ends with its reboot request.
wait "$sim" || fail "second tool status $?"
wait "$run" || fail "emulated-watch run status $?"
pids=()
grep -q 'request: Reboot_qf_update\\n' "$work/run.out" || fail "no reboot request"
grep -q 'all steps passed' "$work/sim2.out" || fail "second tool not served"
[ "$failures" -eq 0 ] || report

# The paused tool, in upload mode: airflash connects to the PC's lease, port 13579.
timeout 200 "$top/tools/emulated-watch" run "$watch" -- --mode upload --ip 127.0.0.1 --port 13579 \
  >"$work/run.out" 2>&1 &
run=$!
pids+=("$run")
timeout 180 "$top/tools/emulated-watch" pc "$watch" -- "$out/airflash-pcsim" --address 0.0.0.0 \
  --port 13579 --timeout 120 preamble probe "dump-paused $watch 2 45000" "dump $watch" pwrbt \
  expect-close >"$work/sim3.out" 2>&1 || { fail "paused tool: simulator status $?"; kill "$run"; }
wait "$run" || fail "upload run status $?"
pids=()
grep -q 'request: Reboot_normal\\n\\0' "$work/run.out" || fail "no reboot request after the dump"
! console | grep -E 'Failed to send|Failed to recv' || fail "the paused tool's connection failed"

[ "$failures" -eq 0 ] || report
echo "keepalive session: all checks passed"
