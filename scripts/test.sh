#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (GUI tests under a
# private Xvfb display, scripts/xvfb.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# One compiler cache for every clone of the tree.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
bash scripts/build.sh
export SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-sandbox"
# Each step of a start after a cut-off tag save, met by a second fault: left
# out of the sanitizer runs (scripts/sanitize.sh), where it takes too long.
export TALVEX_START_FAULTS=1
ROOT=$PWD
cd "${BUILD_DIR:-build}"
# TEST_EXCLUDE: a ctest label regex of areas left out (CI leaves the fuzz
# run to the AddressSanitizer build, which catches all this build would).
args=(--output-on-failure --timeout 600)
[ -z "${TEST_EXCLUDE:-}" ] || args+=(-LE "$TEST_EXCLUDE")
# The test that reads both cells through every path that moves the line
# judges the screen in tens of milliseconds: it runs after the others, on
# its own, so that the suite's own load does not sit beside it.
paths='^app\.LinePaths\.EveryPathLandsBothCellsTogetherAtEverySpeed$'
rc=0
bash "$ROOT/scripts/xvfb.sh" ctest "${args[@]}" -j"$(nproc)" -E "$paths" || rc=$?
TALVEX_LINE_PATHS=1 bash "$ROOT/scripts/xvfb.sh" ctest "${args[@]}" -R "$paths" || rc=$?
exit "$rc"
