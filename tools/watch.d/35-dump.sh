# The dump service's table: a "DUMK" table and its memory regions in dev/qdrvx (the
# same 60 MiB file the signature stand-in maps), written by tools/kmu-table. With an
# emulated eMMC that has a DEBUG partition the table is version 2 and two regions come
# from that partition (only those ranges get random bytes); without one it is version 1.
# ROOT/dump-regions lists, per region index, the bytes a PC tool must receive.
#
# kind  name       id  start               end                 offset     size
DUMP_MEM_REGIONS='
mem   KLOG       1   0x80000000          0x8000ffff          0x10000    0xffff
mem   RAMDUMP0   2   0x81000000          0x81080000          0x100000   0x80000
mem   RAMDUMP1   3   0x82000000          0x821fffff          0x200000   0x1fffff
mem   TAIL       6   0x8f000000          0x8f000fff          0x3bff000  0x1000
'
DUMP_DEBUG_REGIONS='
debug DBG_LOG    4   0x0000d00000001000  0x0000d00000020fff  0          0
debug DBG_RESET  5   0x0000e00000030000  0x0000e0000003ffff  0          0
'

# Byte offset and size of the GPT partition DEBUG in the image (from sgdisk's table of
# 512-byte sectors: number, first, last, size, unit, code, name), or nothing.
dump_debug_partition() {
  local img=$1
  [ -f "$img" ] || return 0
  sgdisk -p "$img" 2>/dev/null | awk '$NF == "DEBUG" && $1 ~ /^[0-9]+$/ {
    printf "%d %d\n", $2 * 512, ($3 - $2 + 1) * 512 }'
}

watch_build_dump() {
  local root=$1
  local img=$root/dev/block/mmcblk0
  mkdir -p "$root/dev"
  local regions=() kind name id start end offset size
  local version=1 debug_args=()
  local part
  part=$(dump_debug_partition "$img")
  local lines=$DUMP_MEM_REGIONS
  if [ -n "$part" ]; then
    version=2
    debug_args=(--debug "$img:${part% *}:${part#* }")
    lines=$DUMP_MEM_REGIONS$DUMP_DEBUG_REGIONS
  fi
  while read -r kind name id start end offset size; do
    [ -n "$kind" ] || continue
    regions+=("$kind:$name:$id:$start:$end:$offset:$size")
  done <<< "$lines"
  python3 "$WATCH_TOP/tools/kmu-table" "$root/dev/qdrvx" "$root/dump-regions" \
    --version "$version" --model QW-7000 "${debug_args[@]}" "${regions[@]}"
}
