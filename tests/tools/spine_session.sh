#!/bin/bash
# airflash on an emulated watch, driven through tools/emulated-watch run, against the
# PC-tool simulator on the PC side of the emulated link: usage errors, the refusal without a root, and one
# download session with DVIF, TARQ, an undefined command, a dropped connection, the
# reconnects and the reboot request.
#   spine_session.sh OUT_DIR SOURCE_DIR
set -u
source "$2/tests/tools/session_setup.sh"

watch=$work/watch
"$top/tools/emulated-watch" build "$watch" >/dev/null || { echo "FAIL: watch build"; exit 1; }

# Usage errors: the usage line, a non-zero status, nothing on the pipe.
usage_case() {
  local name=$1; shift
  local rc=0
  timeout 20 "$top/tools/emulated-watch" run "$work/watch" -- "$@" >"$work/u.out" 2>"$work/u.err" || rc=$?
  [ "$rc" -ne 0 ] || fail "$name: status 0"
  grep -qx 'Usage: airflash {IPv4 Address} \[Port\]' "$work/u.err" || fail "$name: no usage line"
  ! grep -q '^request:' "$work/u.out" || fail "$name: wrote to the pipe"
}
usage_case "no option"
usage_case "unknown option" --bogus --ip 127.0.0.1
usage_case "no ip" --mode download --port 1234
usage_case "bad ip" --ip 127.0.0.256
usage_case "bad port" --ip 127.0.0.1 --port 70000

# Without the emulated root nothing starts.
rc=0
env -u AIRFLASH_ROOT "$AIRFLASH_BIN" --ip 127.0.0.1 >"$work/r.out" 2>"$work/r.err" || rc=$?
[ "$rc" -ne 0 ] || fail "no root: status 0"
grep -q 'AIRFLASH_ROOT is not set' "$work/r.err" || fail "no root: no message"

# One download session.
pc_download session "$work/sim.out" "$work/run.out" 120 --timeout 60 \
  dvif tarq "cmd 104 0" "ack -1 -10" "ack -1 -1" "ack -1 0" expect-close \
  accept "greet HELLO" expect-close \
  accept tarq close \
  accept tarq "cmd 103 1" "ack 103 0" expect-close
grep -q '^<- "@#MODEL=QW-7000;UN=EMU0000123456789;SALES=Q7E;VER=QWFW-01.02.03;DID=1500000000000001;@#\\r\\n"$' \
  "$work/sim.out" || fail "session: device-information line"
[ "$(grep -c '^request:' "$work/run.out")" -eq 1 ] || fail "session: not exactly one request"
grep -qx 'request: Reboot_qf_update\\n' "$work/run.out" || fail "session: request word"
grep -q '<airflash-tools vCONFIG_BUILD_VERSION>: "192.168.50.1:'"$port"':' "$work/run.out" || fail "session: banner"
# The dropped connection: the all-zero command fails, the error ack goes out, reconnect.
grep -q 'qf_tarq_handle_cmd: Undefined req id: 0' "$work/run.out" || fail "session: dropped connection"

session_report "spine session"
