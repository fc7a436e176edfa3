#!/bin/sh
# Runs the keyring test binary inside a private session bus with a fresh gnome-keyring whose
# files live in a temporary folder, so the user's own keyring is never touched.
# Exit code 77 means "skipped": the tools are missing or the keyring could not start.
bin="$1"
shift
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed; the keyring test needs it"
    exit 77
  fi
done
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
export VELMORA_TEST_PRIVATE_KEYRING=1
unset VELMORA_SECRETS DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
mkdir -p "$HOME"
# The keyring runs in the foreground of this session so that it is stopped with it.
dbus-run-session -- sh -c '
  printf %s velmora-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  up=0
  for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25; do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      up=1
      break
    fi
    kill -0 "$keyring" 2>/dev/null || break
    sleep 0.2
  done
  if [ "$up" != 1 ]; then
    kill "$keyring" 2>/dev/null
    echo "SKIP: gnome-keyring-daemon could not start on this machine"
    exit 77
  fi
  "$@"
  rc=$?
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
  exit $rc' keyring "$bin" "$@"
exit $?
