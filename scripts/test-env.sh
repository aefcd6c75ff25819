#!/usr/bin/env bash
# Runs a command inside the environment the tests need: no display (so no
# prompt can ever wait for a person).
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY
exec "$@"
