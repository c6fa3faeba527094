#!/bin/sh
# Builds everything and runs every test, spending the time where faults are
# found (a plain build would run the same tests again and find nothing more):
#   1. AddressSanitizer + UndefinedBehaviorSanitizer build, optimised like a
#      release: unit and integration tests, then the real app end to end
#      (under Xvfb, and the cases that need no X11 tool under a headless
#      Wayland compositor too) against the stand-in service on 127.0.0.1;
#   2. ThreadSanitizer build: unit and integration tests;
#   3. every fuzzing harness for a short run.
# Each stage prints its duration. The stand-in and update services' ports
# can be moved (LUMIVORA_TEST_PORT, LUMIVORA_TEST_UPDATE_PORT) so that two
# trees can run this at once.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Tests talk to the stand-in service, so the base URL points at loopback.
port=${LUMIVORA_TEST_PORT:-38471}
update_port=${LUMIVORA_TEST_UPDATE_PORT:-38472}
# Updates are signed in the tests with the test key pair in tests/e2e/keys/,
# so these builds trust its public half instead of the project's own key.
test_key=$(base64 -w0 tests/e2e/keys/update-test.pub)
settings="-DLUMIVORA_URL=http://127.0.0.1:$port -DLUMIVORA_UPDATE_ENDPOINT=https://127.0.0.1:$update_port/downloads/latest.json -DLUMIVORA_UPDATE_PUBKEY=$test_key"
jobs=$(nproc)

started=$(date +%s)
stage_start=$started
stage() {
    now=$(date +%s)
    echo "== test.sh: $1 took $((now - stage_start)) s (total $((now - started)) s)"
    stage_start=$now
}

# -- 1. AddressSanitizer + UndefinedBehaviorSanitizer ---------------------------
# Optimised, so the end-to-end cases keep their pace under the sanitizers.
# shellcheck disable=SC2086
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVORA_SANITIZE=ON $settings
ninja -C build/asan
stage "ASan+UBSan build"
ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE e2e
stage "ASan+UBSan unit + integration tests"
# End-to-end cases share the service ports, so ctest runs them one at a time.
ctest --test-dir build/asan --output-on-failure -L e2e -LE wayland
stage "ASan+UBSan end-to-end tests (X11)"
ctest --test-dir build/asan --output-on-failure -L wayland
stage "ASan+UBSan end-to-end tests (Wayland)"

# -- 2. ThreadSanitizer ---------------------------------------------------------
# The test binaries only: the toolkit's libraries are not built for it.
# shellcheck disable=SC2086
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVORA_TSAN=ON $settings
ninja -C build/tsan lumivora_unit_tests lumivora_updater_https_tests
stage "TSan build"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build/tsan --output-on-failure -j "$jobs"
stage "TSan unit + integration tests"

# -- 3. fuzzing -------------------------------------------------------------------
# Each libFuzzer harness under tests/fuzz for a short run (clang, ASan + UBSan),
# as many at once as there are cores; any finding fails the run.
scripts/fuzz.sh --ci
stage "fuzzing"

echo "== test.sh: every stage passed in $(($(date +%s) - started)) s"
