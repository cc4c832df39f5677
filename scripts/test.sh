#!/usr/bin/env bash
# Installs what is needed, builds and runs every test.
# Usage: scripts/test.sh [default|asan|tsan] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
./scripts/install-deps.sh
# Tests talk only to servers on 127.0.0.1 that they start themselves.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
jobs="${RB_JOBS:-$(nproc)}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" "$@"
