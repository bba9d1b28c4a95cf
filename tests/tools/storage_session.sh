#!/bin/bash
# A download session on an emulated watch driven by the PC-tool simulator: version
# negotiation with and without the tarq-block bit, the sizes, the PIT read back and
# rewritten (signed, unsigned, moving a protected entry, a count too large), the
# device-information block and the end of the session with the reboot request.
#   storage_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"

watch=$work/watch
img=$watch/dev/block/mmcblk0
"$top/tools/emulated-watch" build "$watch" >/dev/null || { echo "FAIL: watch build"; exit 1; }
sgdisk -v "$img" | grep -q "No problems found" || fail "sgdisk finds the emulated GPT invalid"

dd if="$img" of="$work/stored.pit" bs=512 skip=34 count=16 status=none
dd if="$img" of="$work/gpt.before" bs=512 skip=1 count=33 status=none
# New tables from the stored one: its own 19 entries, changed by hand.
python3 - "$work" <<'PY'
import struct, sys
w = sys.argv[1]
t = bytearray(open(w + "/stored.pit", "rb").read())
count = struct.unpack_from("<I", t, 4)[0]
own = t[:28 + 132 * count]
def entry(name):
    for i in range(count):
        off = 28 + 132 * i
        if own[off + 36:off + 68].rstrip(b"\0") == name:
            return off
good = bytearray(own); off = entry(b"RAWDATA"); good[off + 68:off + 100] = b"rawdata2.bin".ljust(32, b"\0")
moved = bytearray(own); off = entry(b"BOTA"); struct.pack_into("<I", moved, off + 20, struct.unpack_from("<I", moved, off + 20)[0] + 8)
large = bytearray(own); struct.pack_into("<I", large, 4, 62)
for name, data in (("good", good), ("moved", moved), ("large", large)):
    open(w + "/" + name + ".raw", "wb").write(data)
PY
for t in good moved large; do
  "$top/tools/qdrvx-sign" oneshot "$watch.keys/qdrvx.key" "$work/$t.raw" "$work/$t.pit" || fail "signing $t"
done
# The tables as the service holds them: the "remained" USERDATA ends at the GPT's last
# usable sector (header byte 48), before the backup table.
python3 - "$work" <<'PY'
import struct, sys
w = sys.argv[1]
last_usable = struct.unpack_from("<Q", open(w + "/gpt.before", "rb").read(), 48)[0]
for name in ("stored", "good"):
    t = bytearray(open(w + "/" + name + ".pit", "rb").read())
    for i in range(struct.unpack_from("<I", t, 4)[0]):
        off = 28 + 132 * i
        if t[off + 100:off + 132].rstrip(b"\0") == b"remained":
            struct.pack_into("<I", t, off + 24, last_usable + 1 - struct.unpack_from("<I", t, off + 20)[0])
    open(w + "/" + name + ".held", "wb").write(t)
PY

run_session() {  # run_session NAME STEP...
  local name=$1; shift
  pc_download "$name" "$work/$name.sim" "$work/$name.run" 180 --timeout 60 "$@" || cat "$work/$name.sim"
  grep -qx 'request: Reboot_qf_update\\n' "$work/$name.run" || fail "$name: no reboot request"
}

run_session plain tarq \
  "cmd 100 0 9" "ack 100 $(((3 << 16) | 0x8000))" \
  "cmd 100 0 0" "ack 100 $(((2 << 16) | 0x8000))" \
  "cmd 100 0 1" "ack 100 $(((1 << 16) | 0x8000))" \
  "cmd 100 2 16 1" "ack 100 0" "cmd 100 5 131072" "ack 100 0" \
  "pit-read $work/read.pit" "devinfo $work/devinfo.bin" \
  "pit-write $work/good.raw refused" "pit-write $work/moved.pit refused" \
  "pit-write $work/large.pit refused" "pit-write $work/good.pit ok" \
  "pit-read $work/reread.pit" \
  "cmd 103 0" "ack 103 0" "cmd 103 1" "ack 103 0" expect-close

cmp -s "$work/read.pit" "$work/stored.held" || fail "the PIT read back differs from sector 34"
[ "$(stat -c %s "$work/devinfo.bin")" -eq 500 ] || fail "device-information block size"
head -c 140 "$work/devinfo.bin" | tr -d '\0' | grep -q . || fail "device-information block is empty"
size=$(stat -c %s "$work/good.pit")
cmp -s <(head -c "$size" "$work/reread.pit") "$work/good.held" || fail "the reload does not show the new PIT"
cmp -s <(dd if="$img" bs=1 skip=$((34 * 512)) count="$size" status=none) "$work/good.pit" \
  || fail "the new PIT is not at sector 34"
cmp -s <(dd if="$img" bs=512 count=1 status=none) <(head -c 512 /dev/zero) || fail "sector 0 not zeroed"
cmp -s <(dd if="$img" bs=512 skip=1 count=33 status=none) "$work/gpt.before" || fail "sectors 1-33 changed"
param_off=$(sed -n 's/^ro.boot.qf.param.offset=//p' "$watch/default.prop")
byte1=$(od -An -tu1 -j $((47104 * 512 + param_off + 1)) -N1 "$img" | tr -d ' ')
[ "$byte1" = 1 ] || fail "parameter byte 1 is '$byte1', not 1"
grep -q 'qf_pit_check_valid: BOTA mismatch' "$work/plain.run" || fail "moved entry not reported"
grep -q 'qf_pit_write: PIT size is too large!' "$work/plain.run" || fail "large count not reported"
grep -q 'check_signature: sig check failed for PIT' "$work/plain.run" || fail "unsigned PIT not reported"

sed -i 's/^ro.boot.tarqblock=.*/ro.boot.tarqblock=true/' "$watch/default.prop"
grep -q '^ro.boot.tarqblock=true' "$watch/default.prop" || echo "ro.boot.tarqblock=true" >> "$watch/default.prop"
run_session tarqblock tarq \
  "cmd 100 0 9" "ack 100 $(((5 << 16) | 0x8000))" \
  "cmd 100 0 4" "ack 100 $(((4 << 16) | 0x8000))" \
  "cmd 100 0 0" "ack 100 $(((2 << 16) | 0x8000))" \
  "cmd 103 1" "ack 103 0" expect-close

if [ "$failures" -ne 0 ]; then
  for f in "$work"/*.sim; do echo "--- $f"; cat "$f"; done
  echo "--- airflash"; grep -v -E '^[0-9a-f]{8}  |^\*$' "$work/plain.run" | tail -80
  exit 1
fi
echo "storage session: all checks passed"
