#!/usr/bin/env bash
# Runs a windowed test on the current display, or on a private Xvfb when there is none.
set -euo pipefail
export WEBKIT_DISABLE_COMPOSITING_MODE=1
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
