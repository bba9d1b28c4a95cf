#!/bin/bash
# airflash on an emulated watch against the PC-tool simulator: engineering-mode text
# commands as greetings (the first read whole, the next ones up to LF NUL), each
# answered with the token library's framed reply, then TARQ and the reboot.
#   zv_session.sh OUT_DIR SOURCE_DIR
set -u
out=$1
top=$2
source "$top/tests/tools/session_setup.sh"

"$top/tools/emulated-watch" build "$work/watch" >/dev/null || { echo "FAIL: watch build"; exit 1; }
img=$work/watch/dev/block/mmcblk0
steady=$( (source "$top/tools/watch.d/20-emmc.sh"; emmc_layout_sectors) | awk '$2 == "STEADY" { print $5 }')
# Something in the token area, which the offline delete must zero.
printf 'ENGRWS0002' | dd of="$img" bs=1 seek=$((steady * 512 + 0x5000)) conv=notrunc status=none

"$top/tools/emulated-watch" pc "$work/watch" -- "$out/airflash-pcsim" --address 192.168.50.1 --port 0 --port-file "$work/port" --timeout 30 \
  "velmoras 1,3,1" "velmoras 1,1,0 NOK,NO_TOKEN,ERROR_INTERNAL,F04D0016" \
  "velmoras 7,7 NG,ERROR_INTERNAL,F04A0017" "velmoras 0,0,3,0 NG,F0EC0010" tarq-line "cmd 103 1" "ack 103 0" expect-close \
  >"$work/sim.out" 2>&1 &
sim=$!
pids+=("$sim")
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
timeout 60 "$top/tools/emulated-watch" run "$work/watch" -- --mode download --ip 192.168.50.1 --port "$port" \
  >"$work/run.out" 2>&1 || fail "session: emulated-watch run status $?"
sim_rc=0
wait "$sim" || sim_rc=$?
pids=()
[ "$sim_rc" -eq 0 ] || fail "session: simulator status $sim_rc"
[ "$(grep -c 'qf_zv_cmd: Success' "$work/run.out")" -eq 4 ] || fail "session: four library replies"
grep -qx 'request: Reboot_qf_update\\n' "$work/run.out" || fail "session: request word"
# The offline delete zeroed the token area and wrote its marker before the library ran.
[ "$(dd if="$img" bs=1 skip=$((steady * 512 + 0x2080)) count=3 status=none)" = DEL ] ||
  fail "session: DEL marker"
cmp -s -n $((0x11000)) <(dd if="$img" bs=512 skip=$((steady + 0x5000 / 512)) count=$((0x11000 / 512)) status=none) /dev/zero ||
  fail "session: token area zeroed"

if [ "$failures" -ne 0 ]; then
  echo "--- simulator"; cat "$work/sim.out"
  echo "--- airflash"; grep -v -E '^[0-9a-f]{8}  |^\*$' "$work/run.out"
  exit 1
fi
echo "zv session: all checks passed"
