# Opening of every session script, sourced once `out` (the build's out/) and `top`
# (the source tree) are set: the binary under test, a work directory named after
# the script, removed at exit together with every process left in `pids`, and the
# failure counter that `fail` adds to. KEEP_WORK=1 keeps the work directory for a look.
export AIRFLASH_BIN=$out/airflash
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
