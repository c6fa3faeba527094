#!/bin/sh
# Builds Lumivora and runs it. Without arguments it runs against the local
# stand-in service on 127.0.0.1:38471, so it works without any network.
# To build against a real service instead:
#   scripts/run.sh --url https://hoc.lumivora.vn
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

url=""
if [ "${1:-}" = "--url" ] && [ -n "${2:-}" ]; then url=$2; fi

if [ -z "$url" ]; then
  cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVORA_TESTS=OFF \
    -DLUMIVORA_URL=http://127.0.0.1:38471 \
    -DLUMIVORA_UPDATE_ENDPOINT=https://127.0.0.1:38472/downloads/latest.json
  ninja -C build/dev lumivora
  python3 tests/e2e/standin.py --port 38471 &
  standin=$!
  trap 'kill $standin 2>/dev/null' EXIT INT TERM
  build/dev/src/lumivora
else
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIVORA_TESTS=OFF -DLUMIVORA_URL="$url"
  ninja -C build/release lumivora
  build/release/src/lumivora
fi
