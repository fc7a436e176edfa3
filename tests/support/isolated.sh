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
# Folders of this shape whose launcher is gone were left by a kill that skipped the cleanup below:
# they go first. The pid in the name tells whose a folder is (the C++ test support names its
# folders the same way).
for old in "$parent"/velmora-test-[0-9]*-* "$parent"/velmora-test-home-[0-9]*-*; do
  [ -d "$old" ] && [ -O "$old" ] || continue
  pid=${old##*/velmora-test-}
  pid=${pid#home-}
  pid=${pid%%-*}
  case "$pid" in ''|*[!0-9]*) continue ;; esac
  kill -0 "$pid" 2>/dev/null && continue
  chmod -R u+rwx "$old" 2>/dev/null
  rm -rf "$old" 2>/dev/null
done
dir=$(mktemp -d "$parent/velmora-test-$$-XXXXXX") || exit 70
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
