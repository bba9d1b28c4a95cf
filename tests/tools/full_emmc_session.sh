#!/bin/bash
# The eMMC as a block device that runs out of room only when the kernel writes its
# cache out: a loop device over the emulated image on a tmpfs of this script's own with
# 20 MiB free, while the image claims 512 MiB. A 1 MiB image that fits is written and
# answered as usual; then 64 MiB images, plain (102/0), LZ4 (102/5) and sparse, each in
# a session of its own on a fresh copy of the image, must be answered as failed (at a
# later end command or at 103/0, never {103, 0}) with the device's error in the log.
# Exits 77 (skipped) where no tmpfs can be mounted or no loop device made.
#   full_emmc_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"
source "$top/tests/tools/download_session.sh"

free_bytes=$((20 * 1024 * 1024))
mnt=$(mktemp -d /tmp/full_emmc_dev.XXXXXX)
loop=
detach() {
  [ -z "$loop" ] || losetup -d "$loop"
  loop=
}
full_cleanup() {
  cleanup
  detach
  ! mountpoint -q "$mnt" || umount "$mnt"
  rmdir "$mnt"
}
trap full_cleanup EXIT

download_watch_build "20  SPARE  spare.bin  0  1024   -
21  BULK   bulk.bin   0  81920  -
22  PRISM  prism.img  5  81920  -"
mv "$img" "$work/pristine.img"
size=$(du -B1 "$work/pristine.img" | cut -f1)
if ! mount -t tmpfs -o size=$((size + free_bytes)) tmpfs "$mnt" 2>"$work/mount.err"; then
  echo "SKIP: cannot mount a tmpfs: $(cat "$work/mount.err")"
  exit 77
fi

# A fresh copy of the image on the tmpfs (the last one removed: 20 MiB free again),
# attached to a loop device that the watch's mmcblk0 names.
attach() {
  rm -f "$mnt/emmc.img"
  cp --sparse=always "$work/pristine.img" "$mnt/emmc.img" || { fail "copy to the tmpfs"; exit 1; }
  if ! loop=$(losetup -f --show "$mnt/emmc.img" 2>"$work/losetup.err"); then
    loop=
    echo "SKIP: cannot make a loop device: $(cat "$work/losetup.err")"
    exit 77
  fi
  ln -sfn "$loop" "$img"
}

cd "$work" || exit 1
head -c 1048576 /dev/urandom > spare.bin
head -c $((64 * 1024 * 1024)) /dev/urandom > bulk.bin
mke2fs -q -t ext4 -d /usr/include/linux fs.img 64M || fail "mke2fs"
img2simg bulk.bin bulk.simg || fail "img2simg"
part=$((16 * 1024 * 1024))

# One session: STEPS after the version and packet size, the failed image's connection
# closed by the service, then a connection that asks for the reboot.
full_session() {  # NAME STEPS...
  local name=$1
  shift
  attach
  pc_download "$name" "$work/$name.sim" "$work/$name.run" 150 --timeout 60 \
    tarq "cmd 100 0 0" "ack 100 *" "packet 1048576" "$@" "ack -1 0" expect-close \
    accept tarq "cmd 103 1" "ack 103 0" expect-close
  grep -qx 'request: Reboot_qf_update\\n' "$work/$name.run" || fail "$name: no reboot request"
  grep -qE "Failed to fdatasync .*: (Input/output error \(5\)|No space left on device \(28\))" \
    "$work/$name.run" || fail "$name: the device's error is not logged"
}

full_session plain "flash spare.bin $(ident SPARE) $part" "cmd 103 0" "ack 103 0" \
  "flash bulk.bin $(ident BULK) $part fails"
cmp -s spare.bin <(dd if="$mnt/emmc.img" bs=512 skip="$(first SPARE)" count=2048 status=none) ||
  fail "the image that fits is not on the device"
grep -q 'qf_emmc_write: Failed to fdatasync' plain.run || fail "plain: no failed raw write"
detach

full_session lz4 "flash fs.img $(ident BULK) $part lz4 fails"
grep -q 'qf_emmc_write: Failed to fdatasync' lz4.run || fail "lz4: no failed raw write"
detach

full_session sparse "flash bulk.simg $(ident PRISM) $part fails"
grep -q 'qf_emmc_sync: Failed to fdatasync' sparse.run || fail "sparse: no failed sync"
grep -q 'write_ext4_compressed_image: Invalid Chunk!' sparse.run || fail "sparse: no invalid chunk"
detach

if [ "$failures" -ne 0 ]; then
  for f in "$work"/*.sim; do echo "--- $f"; cat "$f"; done
  for f in "$work"/*.run; do
    echo "--- $f"; grep -v -E '^[0-9a-f]{8}  |^\*$' "$f" | tail -60
  done
  exit 1
fi
echo "full eMMC session: all checks passed"
