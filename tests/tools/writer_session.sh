#!/bin/bash
# The PC-tool simulator flashes a firmware set to an emulated watch through the
# pipelines: first five connections that must be refused (a wrong signature, a fused
# rollback count below the device's, a part larger than its partition, a partition id
# not in the PIT, a packet size of 0), each answered with its failure acks (a refused
# write at the end-of-session wait, 103/0) and the connection closed; then one session that flashes a raw image in several packets
# and parts, a signed image to a partition with the one-shot check, a 31 MiB image
# gathered in the big buffer and a staged image that becomes a BOTA record, and ends
# with 103/0, 103/1 and the reboot request. Afterwards every partition holds exactly
# its image and every other byte of the eMMC is as it was.
#   writer_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"
source "$top/tests/tools/download_session.sh"

# The emulated layout with a gathered partition of 40 MiB before USERDATA.
download_watch_build "20  TQV_CP  cp.bin  0  40960  -"
cp --sparse=always "$img" "$work/before"

# Images: random bytes; the signed one through the watch's key, the staged one with a
# signer trailer carrying the fused rollback count (the device's is 1).
cd "$work" || exit 1
head -c 700000 /dev/urandom > raw.bin
head -c $((1024 * 1024 + 65536)) /dev/urandom > big.bin
head -c 200000 /dev/urandom > misc.body
"$top/tools/qdrvx-sign" oneshot "$watch.keys/qdrvx.key" misc.body misc.bin || fail "signing"
cp misc.bin misc.bad
printf '\x5a' | dd of=misc.bad bs=1 seek=1000 conv=notrunc status=none
head -c $((31 * 1024 * 1024)) /dev/urandom > cp.bin
head -c 100000 /dev/urandom > ldfw.body
"$top/tools/signer-trailer" ldfw.body ldfw.bin --fused 1
"$top/tools/signer-trailer" ldfw.body ldfw.low --fused 0
total=$(( $(size raw.bin) + $(size misc.bin) + $(size cp.bin) + $(size ldfw.bin) ))

refused_flash() {  # FILE ID: one part, accepted for writing, refused by the writer
  printf '%s\n' tarq "packet 65536" "part $1 0 $(size "$1") $2 1" "ack 102 0" \
    "cmd 103 0" "ack 103 -1" "ack -1 -1" "ack -1 0" expect-close accept
}
{
  refused_flash misc.bad "$(ident MISC)"
  refused_flash ldfw.low "$(ident LDFW)"
  refused_flash big.bin "$(ident RAWDATA)"
  printf '%s\n' tarq "packet 65536" "part raw.bin 0 65536 77 1" "ack -1 -1" "ack -1 0" expect-close accept
  printf '%s\n' tarq "packet 0" "cmd 102 0" "ack 102 0" "cmd 102 2 4096" \
    "ack -1 -1" "ack -1 -1" "ack -1 0" expect-close accept
  printf '%s\n' tarq "cmd 100 0 0" "ack 100 *" "total $total" "packet 65536" \
    "flash raw.bin $(ident RAWDATA) 262144" \
    "flash misc.bin $(ident MISC) 1048576" \
    "flash cp.bin $(ident TQV_CP) 31457280" \
    "flash ldfw.bin $(ident LDFW) 1048576" \
    "cmd 103 0" "ack 103 0" "cmd 103 1" "ack 103 0" expect-close
} > session.steps

run_download_session session.steps
# The refusals came from the checks that own them (console lines).
grep -q 'sig check failed for MISC' "$work/run.out" || fail "wrong signature not refused by the check"
grep -q 'RB Count: Device(1), Flash Image(0)' "$work/run.out" && grep -q 'LDFW: Unsupported Version' \
  "$work/run.out" || fail "rollback count not refused by the check"
grep -q 'flash_binary:\[RAWDATA\].*Size: 1114112' "$work/run.out" || fail "oversized part not handed to the writer"
grep -q 'Invalid packet size: 0' "$work/run.out" || fail "packet size 0 not refused"
grep -q "qf_core_update_progress_bar:\[ TO:$total / CU: $total\] 100%" "$work/run.out" ||
  fail "progress does not reach 100 %"
grep -q "progress: cp.bin $(size cp.bin)/$(size cp.bin) (100%)" "$work/sim.out" || fail "simulator progress"

# Each partition holds its image, then zeros.
check_part RAWDATA raw.bin
check_part MISC misc.bin
check_part TQV_CP cp.bin

# The staged image: one record at the start of BOTA, LDFW itself untouched.
python3 - "$work" <<'PY'
import struct, sys
w = sys.argv[1]
data = open(w + "/ldfw.bin", "rb").read()
rec = struct.pack("<II", 0xBB5574AA, 1) + b"ldfw.img".ljust(32, b"\0") + struct.pack("<I", len(data)) + data
open(w + "/bota.expected", "wb").write(rec)
PY
cmp -n "$(size bota.expected)" bota.expected "$img" -i "0:$(( $(first BOTA) * 512 ))" || fail "BOTA record"

# Every other byte as before: the expected device is the old one with the images, the
# record and the parameter word (MISC sets bytes 0 and 1, 103/0 clears byte 2) put in.
cp --sparse=always "$work/before" "$work/expected"
place() {  # FILE BYTE_OFFSET [ZERO_SECTORS_FIRST]
  [ -z "${3:-}" ] || dd if=/dev/zero of=expected bs=512 seek=$(($2 / 512)) count="$3" conv=notrunc status=none
  dd if="$1" of=expected bs=512 seek=$(($2 / 512)) conv=notrunc status=none
}
place raw.bin $(( $(first RAWDATA) * 512 )) "$(count RAWDATA)"
place misc.bin $(( $(first MISC) * 512 )) "$(count MISC)"
place cp.bin $(( $(first TQV_CP) * 512 )) "$(count TQV_CP)"
place bota.expected $(( $(first BOTA) * 512 ))
printf '\x08\x01\x00' | dd of=expected bs=1 seek=$(( $(first PARAM) * 512 )) conv=notrunc status=none
cmp expected "$img" || fail "bytes of the eMMC changed outside the flashed partitions"

session_report "writer session"
