#!/bin/bash
# The PC-tool simulator flashes compressed and plain images to an emulated watch
# through both pipeline stages. First four connections are refused, each answered with
# failure acks and closed: a part whose LZ4 block cannot be expanded, a stored chunk
# that overruns its part, and two images the writer refuses inside the flash stage (one
# part too large for its partition, and a several-part image that outgrows its own).
# Then the tool sends the too large part again and closes before any answer could tell
# it of the failure: the next connection's 103/0 does. Then one session on the same service flashes an ext4 image made by mke2fs in LZ4
# chunks, an image in stored and LZ4 chunks whose last chunk is short, one in stored
# chunks only, a 31 MiB image gathered whole in the big buffer, and a plain image,
# and ends with 103/0, 103/1 and the reboot request. Afterwards each partition holds
# exactly its image. A last run of the service ends with 103/1 while the flash stage
# still holds a part too large for its partition: 103/1 answers the failure as 103/0
# would and the service still asks for the update reboot.
#   pipeline_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"
source "$top/tests/tools/download_session.sh"

# The emulated layout with a gathered partition of 40 MiB and three raw partitions of
# 16 MiB that no check list names, before USERDATA.
download_watch_build "20  TQV_CP  cp.bin    0  40960  -
21  IMGA    imga.bin  0  16384  -
22  IMGB    imgb.bin  0  16384  -
23  IMGC    imgc.bin  0  16384  -"

cd "$work" || exit 1
# Compressible images: an ext4 file system of header files; text and random runs.
mke2fs -q -t ext4 -d /usr/include/linux sys.img 12M || fail "mke2fs"
mixed() {  # BYTES SEED: text with a random run every 64 KiB
  python3 -c '
import random, sys
n, seed = int(sys.argv[1]), int(sys.argv[2])
r = random.Random(seed)
text = open("/usr/include/stdio.h", "rb").read()
out = bytearray()
while len(out) < n:
    out += text[: r.randrange(1000, len(text))] + r.randbytes(r.randrange(1, 4096))
sys.stdout.buffer.write(bytes(out[:n]))' "$1" "$2"
}
mixed $((5 * 1024 * 1024 + 12345)) 1 > odd.bin
mixed $((31 * 1024 * 1024)) 2 > cp.bin
mixed $((17 * 1024 * 1024)) 3 > over.bin
head -c 700000 /dev/urandom > stored.bin
head -c $((1024 * 1024 + 65536)) /dev/urandom > big.bin
head -c $((3 * 1024 * 1024 + 4321)) /dev/urandom > plain.bin
total=$(( $(size sys.img) + $(size odd.bin) + $(size stored.bin) + $(size cp.bin) + $(size plain.bin) ))

refused() {  # zflash arguments: one connection whose image is refused
  printf '%s\n' tarq "packet 65536" "zflash $*" "ack -1 0" expect-close accept
}
{
  refused sys.img "$(ident IMGA)" 4194304 corrupt
  refused odd.bin "$(ident IMGB)" 2097152 overrun
  refused big.bin "$(ident RAWDATA)" 4194304 lz4 fails
  refused over.bin "$(ident IMGA)" 4194304 lz4 fails
  printf '%s\n' tarq "packet 65536" "flash big.bin $(ident RAWDATA) 2097152" close accept \
    tarq "cmd 100 0 0" "ack 100 *" "cmd 103 0" "ack 103 -1" "ack -1 -1" "ack -1 0" \
    expect-close accept
  printf '%s\n' tarq "cmd 100 0 0" "ack 100 *" "total $total" "packet 65536" \
    "zflash sys.img $(ident IMGA) 4194304 lz4" \
    "zflash odd.bin $(ident IMGB) 2097152 mixed" \
    "zflash stored.bin $(ident RAWDATA) 4194304 stored" \
    "zflash cp.bin $(ident TQV_CP) 8388608 lz4" \
    "flash plain.bin $(ident IMGC) 1048576" \
    "cmd 103 0" "ack 103 0" "cmd 103 1" "ack 103 0" expect-close
} > session.steps

run_download_session session.steps
# Each refusal came from the check that owns it (console lines).
grep -q 'LZ4 decompress failed' "$work/run.out" || fail "corrupt block not refused by the expansion"
grep -q 'stored chunk 0 of .* bytes overruns the part' "$work/run.out" || fail "overrun not refused"
grep -q 'flash_binary:\[RAWDATA\].*Size: 1114112' "$work/run.out" || fail "large part not handed to the writer"
grep -q "flash_binary:\[TQV_CP\].*Size: $(size cp.bin)\$" "$work/run.out" ||
  fail "the gathered image was not written whole"
[ "$(grep -c 'Error in flashing' "$work/run.out")" -eq 3 ] || fail "not three write failures inside the flash stage"
grep -q 'fallback to normal download' "$work/run.out" && fail "a session fell back to the direct path"
grep -q "qf_core_update_progress_bar:\[ TO:$total / CU: $total\] 100%" "$work/run.out" ||
  fail "progress does not reach 100 %"

# Each partition holds its image, then zeros.
check_part IMGA sys.img
check_part IMGB odd.bin
check_part RAWDATA stored.bin
check_part TQV_CP cp.bin
check_part IMGC plain.bin

printf '%s\n' tarq "packet 65536" "part big.bin 0 $(size big.bin) $(ident RAWDATA) 1" "ack 102 0" \
  "cmd 103 1" "ack 103 -1" "ack -1 -1" expect-close > reboot.steps
pc_download "reboot after a failure" "$work/reboot.sim" "$work/reboot.run" 300 --timeout 60 \
  --script reboot.steps || cat "$work/reboot.sim"
grep -qx 'request: Reboot_qf_update\\n' "$work/reboot.run" || fail "no reboot request after a failed 103/1"
grep -q 'qf_tarq_cmd_close: Download failed (-1), rebooting' "$work/reboot.run" ||
  fail "the failure before 103/1 was not logged"
check_part RAWDATA stored.bin

session_report "pipeline session"
