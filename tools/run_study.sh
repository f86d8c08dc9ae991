#!/usr/bin/env bash
# Installs quarvo from this checkout and runs the main job on the bundled example circuit.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --disable-pip-version-check .
python3 examples/study.py "$@"
