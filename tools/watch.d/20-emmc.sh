# The emulated eMMC: dev/block/mmcblk0, a sparse image holding a GUID partition table
# (sgdisk) and the PIT at sector 34, both made from the one layout table below.
#
# Sectors 0-49 hold the protective MBR, the GPT header and entries (1-33) and the PIT
# (34-49); the partitions follow from sector 2048. The last partition runs to the end
# of the device ("remained"). The partition nodes /dev/block/param, bota, steady and
# debug are not files here: the platform layer finds them in the image's GPT.

EMMC_SIZE_MIB=512

# id  name        file_name      kind  size_KiB  size_tag
EMMC_LAYOUT='
1   BOOTLOADER  sboot.bin      0  2048   -
2   LDFW        ldfw.img       0  1024   -
3   TZSW        tzsw.img       0  1024   -
4   TZAR        tzar.img       0  1024   -
5   VBMETA      vbmeta.img     0  1024   -
6   BOTA        bota.bin       0  8192   -
7   EFS         efs.img        5  8192   -
8   PARAM       param.bin      0  1024   -
9   STEADY      steady.bin     0  1024   -
10  DEBUG       debug.img      0  4096   -
11  UH          uh.bin         0  1024   -
12  RECOVERY    recovery.img   0  16384  -
13  BOOT        boot.img       0  16384  -
14  DTBO        dtbo.img       0  2048   -
15  MISC        misc.bin       0  1024   -
16  CACHE       cache.img      5  16384  -
17  SUPER       super.img      5  65536  -
18  RAWDATA     rawdata.bin    0  1024   -
19  USERDATA    userdata.img   5  0      remained
'

# A test may bring a layout of its own (same columns) and a device size.
EMMC_SIZE_MIB=${WATCH_EMMC_SIZE_MIB:-$EMMC_SIZE_MIB}
EMMC_LAYOUT=${WATCH_EMMC_LAYOUT:-$EMMC_LAYOUT}

# Prints the layout with sector positions: id name file kind first_sector sector_count tag.
# A "remained" partition runs to the device's end in the stored PIT; the service ends it
# at the GPT's last usable sector at every load, as its GPT partition does.
emmc_layout_sectors() {
  local total=$((EMMC_SIZE_MIB * 2048))
  local next=2048
  local id name file kind kib tag count
  while read -r id name file kind kib tag; do
    [ -n "$id" ] || continue
    if [ "$tag" = remained ]; then
      count=$((total - next))
    else
      count=$((kib * 2))
    fi
    echo "$id $name $file $kind $next $count $tag"
    next=$((next + count))
  done <<< "$EMMC_LAYOUT"
}

watch_build_emmc() {
  local root=$1
  local img=$root/dev/block/mmcblk0
  mkdir -p "$root/dev/block"
  rm -f "$img"
  truncate -s "${EMMC_SIZE_MIB}M" "$img"

  local args=() id name file kind first count tag
  while read -r id name file kind first count tag; do
    if [ "$tag" = remained ]; then
      args+=(-n "$id:$first:0" -c "$id:$name")
    else
      args+=(-n "$id:$first:$((first + count - 1))" -c "$id:$name")
    fi
  done < <(emmc_layout_sectors)
  sgdisk -a 1 -o "${args[@]}" "$img" >/dev/null

  emmc_layout_sectors | python3 "$WATCH_TOP/tools/mkpit" "$img"
}
