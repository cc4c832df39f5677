#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the demo host.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${RB_JOBS:-$(nproc)}"
demo=build/default/tools/demo_host
if [ -x "$demo" ]; then
  exec "$demo" "$@"
fi
echo "run: everything is built; there is no demo host program yet."
