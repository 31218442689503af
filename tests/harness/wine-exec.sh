#!/usr/bin/env bash
# CTest's emulator: wine-exec.sh PREFIX PROGRAM [ARGS...]
# Runs a Windows program in the project's throwaway prefix, never the user's own.
set -u
prefix=$1; shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree=;mshtml=}
here=$(dirname "$(readlink -f "$0")")
source "$here/machine.sh"
"$here/wine-prefix.sh" "$prefix" || exit 1
# Wine's own background processes (services, devices) start with the first
# program of a wineserver: start them first, detached from our output.
key=$(printf 'server-%x-%x' $(stat -L -c '%d %i' "$prefix"))
if ! compgen -G "/tmp/wine-*/$key/socket" >/dev/null &&
   ! compgen -G "/tmp/.wine-$(id -u)/$key/socket" >/dev/null; then
  wine cmd /c exit </dev/null >/dev/null 2>&1
fi
# Every process that Wine starts for the program gets its stderr: the desktop's
# explorer.exe (started by the first window of a desktop, it lives as long as
# the wineserver), a program the test leaves running. Given CTest's pipe, any
# of them would hold the test open until its time-out. So the program writes
# to a file, relayed here until the program itself ends.
output=$(mktemp "${TMPDIR:-/tmp}/wine-exec.XXXXXX") || exit 1
trap 'rm -f "$output"' EXIT
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x1024x24" wine "$@" </dev/null >"$output" 2>&1 &
else
  wine "$@" </dev/null >"$output" 2>&1 &
fi
program=$!
# Ends when the program has ended and its last output is relayed.
tail -n +1 -f --pid=$program "$output"
wait $program
