#!/bin/sh
# run_in_device.sh LAUNCHER [--no-broker] PROGRAM [ARG...]
#
# Runs PROGRAM (a host path) inside a fresh device sandbox made by LAUNCHER
# (tests/sandbox/device-sandbox), with PROGRAM's directory shown read-only at
# /opt/test, and removes the sandbox afterwards. The exit status is
# PROGRAM's. Used as the test executor of the tests that must only ever run
# on the sandboxed device.
#
# The sandbox is this script's child ("LAUNCHER run"), killed with it even
# when this script itself is killed (a test time-out), so none outlives it.
set -u
[ $# -ge 2 ] || { echo "usage: $0 LAUNCHER [--no-broker] PROGRAM [ARG...]" >&2; exit 2; }
launcher=$1
shift
start_options=""
if [ "$1" = --no-broker ]; then
  start_options=--no-broker
  shift
fi
program=$(readlink -f "$1")
shift
[ -x "$program" ] || { echo "$0: no program $program" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/nimbusd-device.XXXXXX") || exit 2
log=$dir.log
run_pid=""
cleanup() {
  if [ -n "$run_pid" ]; then
    "$launcher" stop "$dir" >/dev/null 2>&1
    kill "$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
  fi
  rm -rf "$dir" "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

setpriv --pdeathsig KILL -- "$launcher" run "$dir" $start_options \
  --ro-bind "${program%/*}:/opt/test" >"$log" 2>&1 &
run_pid=$!
tries=0
until grep -q '^device ready' "$log" 2>/dev/null; do
  tries=$((tries + 1))
  if ! kill -0 "$run_pid" 2>/dev/null || [ $tries -gt 600 ]; then
    echo "$0: the device sandbox did not start:" >&2
    cat "$log" >&2
    exit 2
  fi
  sleep 0.05
done
"$launcher" exec "$dir" -- "/opt/test/${program##*/}" "$@"
