#!/usr/bin/env bash
# The main job: installs quarvo from this checkout into the project environment .venv (created, with the
# system packages it needs, on the first run) and runs the logical-error-rate study of the bundled example
# circuit. The build is kept in build/study, so a later run rebuilds only what changed.
#   bash tools/run_study.sh [shots-per-point] [output-directory]
set -euo pipefail
source "$(dirname "$0")/venv.sh"
cd "$root"
need_system_packages
make_venv
pip_deps study-build "${BUILD_REQUIREMENTS[@]}" "numpy>=1.24"
# Optional: with matplotlib the study also writes a plot next to its table.
pip_deps study-plot "matplotlib>=3.5" ||
  say "matplotlib could not be installed; the study writes its table without a plot"
install_quarvo study --no-deps .
python examples/study.py "$@"
