#!/bin/sh
# Runs one test command with a home, XDG folders and temporary folder of its own, and removes
# them when the command ends, so that no test writes into the user's home (browser profiles, GTK
# and font caches, npm and git files) or leaves folders in the system's temporary folder.
#
#   sh isolated.sh <command> [args...]
#
# The command's exit code is passed on. XDG_RUNTIME_DIR and the session bus stay as they are:
# tests that need their own set them up themselves.
set -u
parent="${TMPDIR:-/tmp}"
dir=$(mktemp -d "$parent/velmora-test-XXXXXX") || exit 70
cleanup() {
  # A child that outlived the test (a server's background task) may still write while we remove:
  # a second pass takes what it wrote meanwhile.
  rm -rf "$dir" 2>/dev/null || { sleep 1; rm -rf "$dir" 2>/dev/null; }
}
mkdir -p "$dir/home/.config" "$dir/home/.local/share" "$dir/home/.local/state" "$dir/home/.cache" "$dir/tmp"
export HOME="$dir/home"
export XDG_CONFIG_HOME="$dir/home/.config"
export XDG_DATA_HOME="$dir/home/.local/share"
export XDG_STATE_HOME="$dir/home/.local/state"
export XDG_CACHE_HOME="$dir/home/.cache"
export TMPDIR="$dir/tmp"

"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' HUP INT TERM
# wait returns early when a trapped signal arrives; wait again until the child is gone.
while :; do
  wait "$child"
  rc=$?
  kill -0 "$child" 2>/dev/null || break
done
cleanup
exit "$rc"
