#!/usr/bin/env bash
# All tests, on a fresh machine as in CI: installs the system packages the tests need when they are
# missing, creates the project environment .venv, builds quarvo with its native tests in build/ci (kept
# between runs) and installs it there, and runs the native (ctest) and Python (pytest) suites, the
# sanitizer build of the native suite and a short fuzz run.
set -euo pipefail
source "$(dirname "$0")/venv.sh"
cd "$root"
need_system_packages gtest
make_venv
jobs=$(nproc 2>/dev/null || echo 2)
pip_deps ci-build "${BUILD_REQUIREMENTS[@]}"
# The test extra first, so that the build step below installs nothing but quarvo.
mapfile -t test_requirements < <(python - <<'PY'
import pathlib, re
text = pathlib.Path("pyproject.toml").read_text()
try:
    import tomllib
    project = tomllib.loads(text)["project"]
    requirements = project["dependencies"] + project["optional-dependencies"]["test"]
except ImportError:  # Python 3.10: the two lists, each on one line
    requirements = [r for key in ("dependencies", "test")
                    for r in re.findall(r'"([^"]+)"', re.search(rf"^{key} = \[(.*)\]$", text, re.M).group(1))]
print("\n".join(requirements))
PY
)
pip_deps ci-test "${test_requirements[@]}"
# A persistent build directory lets ctest run the native suite from the same build as the module.
install_quarvo ci --no-deps . -Ccmake.define.QUARVO_BUILD_TESTS=ON
ctest --test-dir build/ci --output-on-failure -j "$jobs"
python -m pytest -q tests
# The native suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then a bounded fuzz run
# of the text front end and the compile-and-sample path (fixed seed, so a finding reproduces).
bash tools/sanitize.sh "$jobs"
python tools/fuzz.py --seconds 60 --seed 15 --timeout 20
