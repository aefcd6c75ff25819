#!/usr/bin/env bash
# Runs a command inside the environment the tests need: no display (so no
# prompt can ever wait for a person), private HOME and XDG folders, and a
# private D-Bus session bus with an unlocked gnome-keyring serving the Secret
# Service. Works on a machine with no D-Bus running at all (CI: a container,
# root, no display); where dbus-run-session or gnome-keyring-daemon is
# missing, the command runs without a session bus and says so.
#
#   scripts/test-env.sh ctest -j8 --output-on-failure
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY
# The test servers listen on loopback; never route them through a proxy.
export NO_PROXY="127.0.0.1,localhost,::1" no_proxy="127.0.0.1,localhost,::1"

if [ "${TOLVEK_TEST_ENV_INNER:-}" = 1 ]; then
  # Inside the private session: start the keyring, wait until it answers,
  # then run the command. gnome-keyring-daemon leaves when the bus goes away.
  unset TOLVEK_TEST_ENV_INNER
  if printf '%s' tolvek-test-keyring |
     gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    for _ in $(seq 1 150); do
      alias_path=$(gdbus call --session --dest org.freedesktop.secrets \
        --object-path /org/freedesktop/secrets \
        --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null || true)
      case "$alias_path" in *"/collection/"*) break ;; esac
      sleep 0.1
    done
  else
    echo "test-env: gnome-keyring-daemon did not start; the Secret Service tests will skip" >&2
  fi
  exec "$@"
fi

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "test-env: dbus-run-session or gnome-keyring-daemon is missing; running without a session bus" >&2
  exec "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvek-test-env.XXXXXX")
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/data" "$scratch/state" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch"/*
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
  XDG_STATE_HOME="$scratch/state" XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
unset DBUS_SESSION_BUS_ADDRESS
status=0
TOLVEK_TEST_ENV_INNER=1 dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@" || status=$?
exit "$status"
