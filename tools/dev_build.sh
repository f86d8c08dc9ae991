#!/usr/bin/env bash
# Developer build without installing: builds into build/<name> and stages an importable package in
# build/<name>/stage, so several builds can coexist.  Usage:
#   tools/dev_build.sh <name> [jobs]        then   PYTHONPATH=build/<name>/stage python -m pytest tests
set -euo pipefail
name=${1:-dev}
jobs=${2:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/$name"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVO_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
cmake --build "$build" -j "$jobs"
stage="$build/stage/quarvo"
mkdir -p "$stage"
for f in "$root"/python/quarvo/*.py "$root"/python/quarvo/py.typed; do ln -sf "$f" "$stage/"; done
ln -sf "$build"/_quarvo_core*.so "$stage/"
ln -sf "$build"/stub/quarvo/_quarvo_core.pyi "$stage/"
echo "staged: PYTHONPATH=$build/stage"
