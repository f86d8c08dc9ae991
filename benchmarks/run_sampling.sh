#!/usr/bin/env bash
# Sampling-throughput benchmark of quarvo against stim, bloqade-tsim and qulacs.
#
# Creates its own virtualenv under build/bench-venv (the peers never touch the interpreter the test suite
# uses), installs quarvo from this checkout plus the pinned peers of benchmarks/requirements.txt, then runs
# benchmarks/bench_sampling.py with the given arguments, e.g.
#   bash benchmarks/run_sampling.sh --quick
#   bash benchmarks/run_sampling.sh --json build/bench-sampling.json
# PYTHON selects the interpreter the virtualenv is made from (default python3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/build/bench-venv"
python=${PYTHON:-python3}

if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
"${pip[@]}" -r "$root/benchmarks/requirements.txt"
# A persistent build directory keeps re-runs incremental.
"${pip[@]}" "$root" -Cbuild-dir="$venv/quarvo-build"

# The script's own directory leads sys.path, and the checkout keeps its package under python/, so the
# interpreter imports the installed quarvo.
exec "$venv/bin/python" "$root/benchmarks/bench_sampling.py" "$@"
