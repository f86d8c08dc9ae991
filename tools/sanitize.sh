#!/usr/bin/env bash
# Builds the native test suite with AddressSanitizer and UndefinedBehaviorSanitizer (stim included) in
# build/<name> and runs it. Any sanitizer report fails the run. Usage:
#   tools/sanitize.sh [jobs] [build name]          (defaults: 2 jobs, build/sanitize)
# Extra arguments after the build name go to the test binary, e.g. --gtest_filter=Parser*.
set -euo pipefail
jobs=${1:-2}
name=${2:-sanitize}
shift $(( $# > 2 ? 2 : $# ))
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/$name"
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_BUILD_TESTS=ON \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
        -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target quarvo_tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/quarvo_tests" --gtest_brief=1 "$@"
