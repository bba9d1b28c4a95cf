# Properties of the emulated watch (default.prop, Android's key=value format).
watch_build_props() {
  local root=$1
  cat > "$root/default.prop" <<'PROPS'
# emulated watch
ro.product.model=SM-R999
ro.boot.zv.model=SM-R999
ro.boot.zv.did=1500000000000001
PROPS
}
