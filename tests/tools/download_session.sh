# Shared steps of the download sessions on an emulated watch (sourced). The caller
# sets out, top, work, watch, img and the layout file $work/layout, and defines fail.

first() { awk -v n="$1" '$2 == n { print $5 }' "$work/layout"; }
count() { awk -v n="$1" '$2 == n { print $6 }' "$work/layout"; }
ident() { awk -v n="$1" '$2 == n { print $1 }' "$work/layout"; }
size() { stat -c %s "$1"; }

# Runs the simulator with the script STEPS on the PC side of the emulated link against
# the service on the emulated watch;
# both must end well and the service must ask for the update reboot.
run_download_session() {  # STEPS
  "$top/tools/emulated-watch" pc "$watch" -- "$out/airflash-pcsim" --address 192.168.50.1 \
    --port 0 --port-file "$work/port" --timeout 60 --script "$1" >"$work/sim.out" 2>&1 &
  local sim=$!
  pids+=("$sim")
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  timeout 300 "$top/tools/emulated-watch" run "$watch" -- --mode download --ip 192.168.50.1 \
    --port "$(cat "$work/port")" >"$work/run.out" 2>&1 || fail "emulated-watch run status $?"
  local sim_rc=0
  wait "$sim" || sim_rc=$?
  pids=()
  [ "$sim_rc" -eq 0 ] || fail "simulator status $sim_rc"
  grep -qx 'request: Reboot_qf_update\\n' "$work/run.out" || fail "request word"
}

# The partition holds the file's bytes, then zeros.
check_part() {  # NAME FILE
  local start=$(( $(first "$1") * 512 )) len=$(size "$2") room=$(( $(count "$1") * 512 ))
  cmp -n "$len" "$2" "$img" -i "0:$start" || fail "$1 does not hold $2"
  cmp -n $((room - len)) /dev/zero "$img" -i "0:$((start + len))" || fail "$1: bytes after $2"
}

# After the checks: the simulator's and the service's output when one failed.
session_report() {  # NAME
  if [ "$failures" -ne 0 ]; then
    echo "--- simulator"; cat "$work/sim.out"
    echo "--- airflash"; grep -v -E '^[0-9a-f]{8}  |^\*$' "$work/run.out" | tail -300
    exit 1
  fi
  echo "$1: all checks passed"
}
