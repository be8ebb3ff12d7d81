#!/usr/bin/env bash
# Builds the test areas with sanitizers and runs them (gcc's runtimes):
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer (with leaks)
#   build-tsan/  ThreadSanitizer
# Which areas run is a ctest label regex (every area is labelled by its folder
# and by "engine" or "gui", see tests/CMakeLists.txt); an empty regex skips
# that build. Any report in our own code fails the run: the suppressions in
# tests/sanitize/ never match a report with a frame of our own code.
#   ASAN_LABELS  default '.'                 (every area)
#   TSAN_LABELS  default 'engine'            (the engine areas)
#   TSAN_EXCLUDE default '^fuzz$'            (labels left out of the TSan run)
#   TSAN_SKIP    tests left out of the TSan run by name (default: none)
#   ASAN_SKIP    tests left out of the AddressSanitizer run by name. By
#                default: the tests of the line's paths, the playing cells
#                and the clock (LinePaths, Play, Clock), which judge what
#                the screen shows in tens of milliseconds, which a sanitized
#                build's draws and ticks outlast; and the rows of the crash
#                matrix that repeat its plain and locked rows on another
#                file system, through a link, or in steps of a larger
#                recording. The normal build runs them all.
#   ASAN_TARGETS default 'tests_engine tests_gui', TSAN_TARGETS 'tests_engine'
#                (the build groups those areas need)
# Usage: bash scripts/sanitize.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SUPP=$ROOT/tests/sanitize
ASAN_LABELS=${ASAN_LABELS-.}
TSAN_LABELS=${TSAN_LABELS-engine}
TSAN_EXCLUDE=${TSAN_EXCLUDE-^fuzz$}
ASAN_SKIP=${ASAN_SKIP-'^app\.(LinePaths|Play|Clock)\.|^app\.UserFiles/CrashPoints\..*/Arrived(Locked|Plain)(CopiedInSteps|OnExfat|OpenedByALink|OpenedThroughALinkedFolder)( |$)'}
TSAN_SKIP=${TSAN_SKIP-}
ASAN_TARGETS=${ASAN_TARGETS-tests_engine tests_gui}
TSAN_TARGETS=${TSAN_TARGETS-tests_engine}
JOBS=${JOBS:-$(nproc)}
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(asan tsan)

export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
export SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-sandbox"
# Reports stop the process with a failing exit code; leaks are reported at
# exit. Full stacks at every allocation (fast_unwind_on_malloc=0): a library's
# frames are then seen even when it was built without frame pointers, so the
# suppressions can name it.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=0:fast_unwind_on_malloc=0:suppressions=$SUPP/asan.supp:print_suppressions=0"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SUPP/tsan.supp:print_suppressions=0"
# The GUI areas run Qt WebEngine (Chromium), built without frame pointers:
# full stacks at its many allocations make those suites too slow, and with
# short stacks its leaks (and those of libraries dlclose has unloaded) name
# no module a suppression could match. So the GUI areas are checked for
# memory errors and undefined behaviour, not for leaks. Chromium also frees
# objects with a size other than the one it allocated (in its page teardown),
# a check that cannot be suppressed by library: off for the GUI areas too.
GUI_ASAN_OPTIONS="${ASAN_OPTIONS/fast_unwind_on_malloc=0/fast_unwind_on_malloc=1}:detect_leaks=0:new_delete_type_mismatch=0"
# The GUI areas draw the map's view with Qt Quick's software renderer: an
# OpenGL context of Mesa's is a fifth of each window's start under Xvfb, and
# these runs judge memory and threads, not the map's drawing.

# configure DIR FLAGS [LINK]: a build of the tests with FLAGS added to every
# compile and link, and LINK to every program's link.
configure() {
  local dir=$1 flags=$2 link=${3:-}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags $link" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
}

# The libraries tests/sanitize/tsan.supp names (called_from_lib) must stay
# loaded to the end of a process: ThreadSanitizer stops one in which such a
# library is unloaded, and the loader's tests unload what they loaded. Every
# program of the ThreadSanitizer build links them, so they stay mapped.
TSAN_PINNED="-Wl,--push-state,--no-as-needed -lavutil -lavcodec -lswscale -lavfilter -Wl,--pop-state"

# run DIR LABELS [EXCLUDE [SKIP]]: the tests of the areas whose labels match
# (not those labelled EXCLUDE, nor those named SKIP), the engine areas first,
# then the GUI areas (under Xvfb, with their options).
run() {
  local dir=$1 labels=$2 exclude=${3:-} skip=${4:-} rc=0
  local args=(--output-on-failure -j"$JOBS" --timeout 600 -L "$labels")
  [ -z "$exclude" ] || args+=(-LE "$exclude")
  [ -z "$skip" ] || args+=(-E "$skip")
  (cd "$dir" && ctest "${args[@]}" -L '^engine$' --no-tests=ignore) || rc=1
  (cd "$dir" && ASAN_OPTIONS=$GUI_ASAN_OPTIONS QT_QUICK_BACKEND=software bash "$ROOT/scripts/xvfb.sh" \
    ctest "${args[@]}" -L '^gui$' --no-tests=ignore) || rc=1
  return $rc
}

status=0
for r in "${runs[@]}"; do
  case $r in
    asan)
      [ -n "$ASAN_LABELS" ] || continue
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer: areas labelled '$ASAN_LABELS' (at $SECONDS s)"
      configure build-asan "-fsanitize=address,undefined -fno-omit-frame-pointer"
      # shellcheck disable=SC2086
      cmake --build build-asan -j"$JOBS" --target $ASAN_TARGETS
      echo "== built (at $SECONDS s)"
      run build-asan "$ASAN_LABELS" "" "$ASAN_SKIP" || status=1
      ;;
    tsan)
      [ -n "$TSAN_LABELS" ] || continue
      echo "== ThreadSanitizer: areas labelled '$TSAN_LABELS' (at $SECONDS s)"
      configure build-tsan "-fsanitize=thread" "$TSAN_PINNED"
      # shellcheck disable=SC2086
      cmake --build build-tsan -j"$JOBS" --target $TSAN_TARGETS
      echo "== built (at $SECONDS s)"
      run build-tsan "$TSAN_LABELS" "$TSAN_EXCLUDE" "$TSAN_SKIP" || status=1
      ;;
    *) echo "unknown run '$r' (asan or tsan)" >&2; exit 2 ;;
  esac
done
exit $status
