"""Fingerprints of sampled arrays, one per (interpreter build, circuit), for before/after comparisons.

Every build the CPU runs samples a fixed set of circuits (the example study circuit, a noisy sampling test
circuit, a post-selected one, and a rank-19 circuit whose loops run on two OpenMP threads) with fixed seeds;
the printed JSON maps "build/circuit" to a SHA-256 of the raw result arrays. A refactoring that keeps
behaviour leaves every fingerprint unchanged:

    PYTHONPATH=build/<name>/stage python tools/sample_fingerprint.py > before.json
    ... change, rebuild ...
    PYTHONPATH=build/<name>/stage python tools/sample_fingerprint.py | diff before.json -
"""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILDS = ("scalar", "avx2", "avx512")

NOISY = """
R 0 1 2
H 0
T 0
CX 0 1
X_ERROR(0.2) 1 2
M 0 1 2
MR 2
DETECTOR rec[-2] rec[-3]
DETECTOR rec[-1]
OBSERVABLE_INCLUDE(1) rec[-4]
EXP_VAL X0*X1 Z2
"""

POSTSELECTED = """
H 0 1 2
T 0 1 2
CX 0 1 1 2
DEPOLARIZE1(0.05) 0 1 2
R_Z(0.3) 2
H 2
M(0.02) 0 1 2
DETECTOR rec[-1] rec[-2]
DETECTOR rec[-3]
OBSERVABLE_INCLUDE(0) rec[-1]
"""


def wide(n: int) -> str:
    """n qubits all made active (rank n), entangled, noisy, probed and measured in both bases."""
    q = " ".join(map(str, range(n)))
    pairs = " ".join(f"{i} {i + 1}" for i in range(n - 1))
    return (f"H {q}\nT {q}\nCX {pairs}\nZ_ERROR(0.1) {q}\nR_X(0.2) 0\nS 1\nCZ 0 2\nSWAP 1 3\nT_DAG 4\n"
            f"EXP_VAL X0*Z1*Y2\nMX 0 1\nM {' '.join(map(str, range(2, n)))}\n"
            f"DETECTOR rec[-1] rec[-2]\nOBSERVABLE_INCLUDE(0) rec[-3]\n")


def circuits() -> dict[str, tuple[str, int, bool]]:
    """name -> (text, shots, post-selected)."""
    surface = (ROOT / "examples" / "surface_code_coherent.stim").read_text()
    surface = surface.replace("{p}", "0.002").replace("{eps}", "0.04")
    return {
        "surface_code": (surface, 400, False),
        "noisy": (NOISY, 2000, False),
        "postselected": (POSTSELECTED, 2000, True),
        "wide_rank19": (wide(19), 6, False),
    }


def fingerprint_this_process() -> dict[str, str]:
    import quarvo

    quarvo.set_num_threads(2)
    out = {}
    for name, (text, shots, post) in circuits().items():
        if post:
            program = quarvo.compile(text, postselection_mask=[1, 0])
            result = quarvo.sample_survivors(program, shots, seed=7, keep_records=True)
            extra = repr((result.total_shots, result.passed_shots, result.logical_errors,
                          result.observable_ones.tobytes()))
        else:
            program = quarvo.compile(text)
            result = quarvo.sample(program, shots, seed=7)
            extra = ""
        digest = hashlib.sha256(extra.encode())
        for array in (result.measurements, result.detectors, result.observables, result.exp_vals):
            digest.update(array.tobytes())
        out[name] = digest.hexdigest()
    out["backend"] = quarvo.svm_backend()
    return out


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(fingerprint_this_process()))
        return
    table = {}
    for build in BUILDS:
        env = dict(os.environ, QUARVO_FORCE_ISA=build)
        proc = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"# {build}: not run ({proc.stderr.strip().splitlines()[-1]})", file=sys.stderr)
            continue
        result = json.loads(proc.stdout)
        if result.pop("backend") != build:
            continue
        for name, digest in result.items():
            table[f"{build}/{name}"] = digest
    print(json.dumps(table, indent=1, sort_keys=True))


if __name__ == "__main__":
    main()
