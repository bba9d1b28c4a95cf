# Shared steps of the download sessions on an emulated watch (sourced after
# session_setup.sh): the watch with its layout, the session, the partition checks.

# Builds the emulated watch $work/watch (`watch`, its eMMC `img`) with ROWS, lines of the
# eMMC layout table, before USERDATA, and writes its layout in sectors to $work/layout.
download_watch_build() {  # ROWS
  export WATCH_EMMC_LAYOUT
  WATCH_EMMC_LAYOUT=$(unset WATCH_EMMC_LAYOUT; source "$top/tools/watch.d/20-emmc.sh"
    printf '%s\n' "$EMMC_LAYOUT" | ROWS=$1 awk '$2 == "USERDATA" { print ENVIRON["ROWS"] } 1')
  watch=$work/watch
  img=$watch/dev/block/mmcblk0
  "$top/tools/emulated-watch" build "$watch" >/dev/null || { echo "FAIL: watch build"; exit 1; }
  (source "$top/tools/watch.d/20-emmc.sh"; emmc_layout_sectors) >"$work/layout"
}

first() { awk -v n="$1" '$2 == n { print $5 }' "$work/layout"; }
count() { awk -v n="$1" '$2 == n { print $6 }' "$work/layout"; }
ident() { awk -v n="$1" '$2 == n { print $1 }' "$work/layout"; }
size() { stat -c %s "$1"; }

# Runs the simulator with the script STEPS on the PC side of the emulated link against
# the service on the emulated watch;
# both must end well and the service must ask for the update reboot.
run_download_session() {  # STEPS
  pc_download "" "$work/sim.out" "$work/run.out" 300 --timeout 60 --script "$1"
  grep -qx 'request: Reboot_qf_update\\n' "$work/run.out" || fail "request word"
}

# The partition holds the file's bytes, then zeros.
check_part() {  # NAME FILE
  local start=$(( $(first "$1") * 512 )) len=$(size "$2") room=$(( $(count "$1") * 512 ))
  cmp -n "$len" "$2" "$img" -i "0:$start" || fail "$1 does not hold $2"
  cmp -n $((room - len)) /dev/zero "$img" -i "0:$((start + len))" || fail "$1: bytes after $2"
}
