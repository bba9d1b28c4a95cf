# Opening of every session script, which is called with OUT_DIR SOURCE_DIR and sources
# this file as "$2/tests/tools/session_setup.sh": `out` (the build's out/) and `top`
# (the source tree), the binary under test (AIRFLASH_BIN when given: a cross build's
# runs it under the emulator; else out/airflash), a work directory named after the script,
# removed at exit together with every process left in `pids`, and the failure counter
# that `fail` adds to. KEEP_WORK=1 keeps the work directory for a look.
out=$1
top=$2
export AIRFLASH_BIN=${AIRFLASH_BIN:-$out/airflash}
work=$(mktemp -d "/tmp/$(basename "$0" .sh).XXXXXX")
pids=()
failures=0
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Builds the emulated watch in $work/watch: `watch`, its absolute path `root`, and the
# names tools/emulated-watch gives its network namespaces, `watch_ns` and `pc_ns`
# (aw<id>-watch and aw<id>-pc, `id` the checksum of the root's path).
session_build_watch() {
  watch=$work/watch
  "$top/tools/emulated-watch" build "$watch" >/dev/null || { echo "FAIL: watch build"; exit 1; }
  root=$(cd "$watch" && pwd)
  id=$(printf '%s' "$root" | cksum | cut -d' ' -f1)
  watch_ns=aw$id-watch
  pc_ns=aw$id-pc
}

# Runs the simulator with ARGS on the PC side of the emulated link against the service
# in download mode on the emulated watch $watch, the service bounded by LIMIT seconds.
# The simulator's output goes to SIM_FILE, the service's to RUN_FILE; `port` is the port
# the simulator listened on. A failing status of either one is a failure, its message
# led by LABEL when there is one. Returns the simulator's status.
pc_download() {  # LABEL SIM_FILE RUN_FILE LIMIT ARGS...
  local label=${1:+$1: } sim_file=$2 run_file=$3 limit=$4
  shift 4
  rm -f "$work/port"
  "$top/tools/emulated-watch" pc "$watch" -- "$out/airflash-pcsim" --address 192.168.50.1 \
    --port 0 --port-file "$work/port" "$@" >"$sim_file" 2>&1 &
  local sim=$! _
  pids+=("$sim")
  # The namespaces come up before the simulator listens: a loaded machine may need
  # many seconds. The file is written whole (renamed into place); a simulator that
  # ended without it has failed.
  for _ in $(seq 600); do
    [ -s "$work/port" ] && break
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
  done
  port=$(cat "$work/port")
  timeout "$limit" "$top/tools/emulated-watch" run "$watch" -- --mode download --ip 192.168.50.1 \
    --port "$port" >"$run_file" 2>&1 || fail "${label}emulated-watch run status $?"
  local rc=0
  wait "$sim" || rc=$?
  pids=()
  [ "$rc" -eq 0 ] || fail "${label}simulator status $rc"
  return "$rc"
}

# After the checks: the simulator's and the service's output ($work/sim.out and
# $work/run.out) when one failed.
session_report() {  # NAME
  if [ "$failures" -ne 0 ]; then
    echo "--- simulator"; cat "$work/sim.out"
    echo "--- airflash"; grep -v -E '^[0-9a-f]{8}  |^\*$' "$work/run.out" | tail -300
    exit 1
  fi
  echo "$1: all checks passed"
}
