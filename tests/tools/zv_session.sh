#!/bin/bash
# airflash on an emulated watch against the PC-tool simulator: engineering-mode text
# commands as greetings (the first read whole, the next ones up to LF NUL), each
# answered with the token library's framed reply, then TARQ and the reboot.
#   zv_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"

watch=$work/watch
img=$watch/dev/block/mmcblk0
"$top/tools/emulated-watch" build "$watch" >/dev/null || { echo "FAIL: watch build"; exit 1; }
steady=$( (source "$top/tools/watch.d/20-emmc.sh"; emmc_layout_sectors) | awk '$2 == "STEADY" { print $5 }')
# Something in the token area, which the offline delete must zero.
printf 'ENGRWS0002' | dd of="$img" bs=1 seek=$((steady * 512 + 0x5000)) conv=notrunc status=none

pc_download session "$work/sim.out" "$work/run.out" 120 --timeout 60 \
  "velmoras 1,3,1" "velmoras 1,1,0 NOK,NO_TOKEN,ERROR_INTERNAL,F04D0016" \
  "velmoras 7,7 NG,ERROR_INTERNAL,F04A0017" "velmoras 0,0,3,0 NG,F0EC0010" tarq-line "cmd 103 1" "ack 103 0" expect-close
[ "$(grep -c 'qf_zv_cmd: Success' "$work/run.out")" -eq 4 ] || fail "session: four library replies"
grep -qx 'request: Reboot_qf_update\\n' "$work/run.out" || fail "session: request word"
# The offline delete zeroed the token area and wrote its marker before the library ran.
[ "$(dd if="$img" bs=1 skip=$((steady * 512 + 0x2080)) count=3 status=none)" = DEL ] ||
  fail "session: DEL marker"
cmp -s -n $((0x11000)) <(dd if="$img" bs=512 skip=$((steady + 0x5000 / 512)) count=$((0x11000 / 512)) status=none) /dev/zero ||
  fail "session: token area zeroed"

session_report "zv session"
