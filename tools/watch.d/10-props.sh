# Properties of the emulated watch (default.prop, Android's key=value format) and the
# eMMC identity nodes the device information reads.
watch_build_props() {
  local root=$1
  cat > "$root/default.prop" <<'PROPS'
# emulated watch
ro.product.model=QW-7000
ro.sales_code=Q7E
ro.bootloader=QWFW-01.02.03
ro.boot.zv.model=QW-7000
ro.boot.zv.did=1500000000000001
ro.boot.zv.status=0x0
ro.boot.commercial_bit=1
ro.boot.tarqblock=false
ro.boot.device_lock=unlocked
ro.boot.rp=1
ro.boot.qf.param.offset=0
PROPS
  mkdir -p "$root/sys/class/zyn/mmc" "$root/sys/block/mmcblk0/device"
  printf '%s' "EMU0000123456789" > "$root/sys/class/zyn/mmc/un"
  printf '%s\n' "150100454d5530303102123456789a00" > "$root/sys/block/mmcblk0/device/cid"
}
