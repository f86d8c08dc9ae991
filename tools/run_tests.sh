#!/usr/bin/env bash
# Installs everything the tests need on a fresh machine, builds quarvo with its native tests, and runs
# the native (ctest) and Python (pytest) suites, the sanitizer build of the native suite and a short
# fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=""
if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
need_apt=""
[ -f /usr/include/gtest/gtest.h ] || need_apt="$need_apt libgtest-dev"
command -v objdump >/dev/null || need_apt="$need_apt binutils"
if [ -n "$need_apt" ]; then
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq $need_apt
fi

python3 -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "nanobind>=2.4" cmake ninja
# A persistent build directory lets ctest run the native suite from the same build as the module.
python3 -m pip install --disable-pip-version-check --no-build-isolation ".[test]" \
  -Cbuild-dir=build/ci -Ccmake.define.QUARVO_BUILD_TESTS=ON
ctest --test-dir build/ci --output-on-failure -j2
python3 -m pytest -q tests
# The native suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then a bounded fuzz run
# of the text front end and the compile-and-sample path (fixed seed, so a finding reproduces).
bash tools/sanitize.sh 2
python3 tools/fuzz.py --seconds 60 --seed 15 --timeout 20
