#!/bin/sh
# Builds everything and runs every test: unit tests and end-to-end tests
# (real windows under Xvfb against the stand-in service on 127.0.0.1), then the
# unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Tests talk to the stand-in service, so the base URL points at loopback.
settings="-DLUMIVORA_URL=http://127.0.0.1:38471 -DLUMIVORA_UPDATE_ENDPOINT=https://127.0.0.1:38472/downloads/latest.json"
jobs=$(nproc)

# shellcheck disable=SC2086
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $settings
ninja -C build/test
ctest --test-dir build/test --output-on-failure -j "$jobs"

# shellcheck disable=SC2086
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMIVORA_SANITIZE=ON $settings
ninja -C build/asan
ctest --test-dir build/asan --output-on-failure -j "$jobs"
