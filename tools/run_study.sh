#!/usr/bin/env bash
# Installs quarvo from this checkout and runs the main job on the bundled example circuit.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --disable-pip-version-check .
# Optional: with matplotlib the study also writes a plot next to its table.
python3 -m pip install -q --disable-pip-version-check matplotlib ||
  echo "matplotlib could not be installed; the study writes its table without a plot" >&2
python3 examples/study.py "$@"
