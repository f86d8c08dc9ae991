"""Interpreter builds: selection through QUARVO_FORCE_ISA, the trap messages, agreement of the builds on
the same shots, and isolation of the wide builds' machine code.

The build is chosen once per process when the module loads, so each setting runs in a child process.
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import backends
import quarvo

TRAP_UNKNOWN = ("QUARVO_FORCE_ISA is set to an unrecognized value. Accepted values are 'avx512', 'avx2', "
                "'scalar' (case-insensitive). Unset QUARVO_FORCE_ISA to use the auto-detected fallback.")
TRAP_AVX2 = ("QUARVO_FORCE_ISA=avx2 requested but host CPU lacks one or more required features (avx2, bmi2, "
             "fma). Unset QUARVO_FORCE_ISA to use the auto-detected fallback, or set it to 'scalar' explicitly.")
TRAP_AVX512 = ("QUARVO_FORCE_ISA=avx512 requested but host CPU lacks one or more required features (avx2, bmi2, "
               "fma, avx512f, avx512dq). Unset QUARVO_FORCE_ISA to use the auto-detected fallback, or set it to "
               "'avx2' or 'scalar' explicitly.")
# In a module built without the wide builds (a compiler that cannot target them, or not x86-64).
TRAP_AVX2_NOT_BUILT = ("QUARVO_FORCE_ISA=avx2 requested but this quarvo was built without its avx2 interpreter (the "
                       "compiler could not target AVX2). Unset QUARVO_FORCE_ISA to use the auto-detected fallback, "
                       "or set it to 'scalar' explicitly.")
TRAP_AVX512_NOT_BUILT = ("QUARVO_FORCE_ISA=avx512 requested but this quarvo was built without its avx512 interpreter "
                         "(the compiler could not target AVX-512). Unset QUARVO_FORCE_ISA to use the auto-detected "
                         "fallback, or set it to 'avx2' or 'scalar' explicitly.")

# Runs the shots of SHOTS in a fresh interpreter and prints the backend, then one JSON result per shot.
CHILD = r"""
import json, sys
import quarvo
out = {"backend": quarvo.svm_backend(), "shots": [], "error": None}
try:
    for text, seed in json.loads(sys.argv[1]):
        program = quarvo.compile(text)
        state = quarvo.State(peak_rank=program.peak_rank, num_measurements=program.num_measurements + 8,
                             num_detectors=program.num_detectors, num_observables=program.num_observables,
                             num_exp_vals=program.num_exp_vals, seed=seed)
        quarvo.execute(program, state)
        out["shots"].append([state.meas_record, state.det_record, state.obs_record, state.exp_vals])
except Exception as e:
    out["error"] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""

SHOTS = [
    ["H 0\nT 0\nH 0\nM 0", 1],
    ["H 0 1 2 3\nT 0 1 2 3\nCX 0 1\nCZ 2 3\nH 0 1 2 3\nEXP_VAL X0*Y1*Z2\nM 0 1 2 3", 5],
    ["H 0 1 2\nT 0\nR_Z(0.123) 1\nT_DAG 2\nCX 0 2\nSWAP 1 2\nH 0 1 2\nMX 0\nMY 1\nM 2\nDETECTOR rec[-1] rec[-2]"
     "\nOBSERVABLE_INCLUDE(0) rec[-3]\nEXP_VAL Z0*Z1", 9],
    ["X 0\nM 0\nCX rec[-1] 1\nH 1\nT 1\nH 1\nM 1", 3],
]


def child(force_isa, shots=()):
    env = dict(os.environ)
    if force_isa is None:
        env.pop("QUARVO_FORCE_ISA", None)
    else:
        env["QUARVO_FORCE_ISA"] = force_isa
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(list(shots))], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


# The builds this CPU runs, by the module's rule (which the native cpu_features and dispatch tests check
# against /proc/cpuinfo and synthetic feature sets).
AVAILABLE = list(backends.available_builds())
HAS_AVX2 = "avx2" in AVAILABLE
HAS_AVX512 = "avx512" in AVAILABLE
DEFAULT = AVAILABLE[-1]
COMPILED = list(quarvo._quarvo_core._compiled_builds())


@pytest.mark.parametrize("value, expected", [
    (None, DEFAULT),
    ("", DEFAULT),
    ("   ", DEFAULT),
    ("scalar", "scalar"),
    (" SCALAR\t", "scalar"),
    (" AVX2 ", "avx2" if HAS_AVX2 else "trap:avx2"),
    ("Avx512", "avx512" if HAS_AVX512 else "trap:avx512"),
    ("sse", "trap:unknown"),
    ("avx-512", "trap:unknown"),
])
def test_force_isa_selects_the_build(value, expected):
    result = child(value, SHOTS[:1])
    assert result["backend"] == expected
    if expected.startswith("trap:"):
        message = {"trap:unknown": TRAP_UNKNOWN,
                   "trap:avx2": TRAP_AVX2 if "avx2" in COMPILED else TRAP_AVX2_NOT_BUILT,
                   "trap:avx512": TRAP_AVX512 if "avx512" in COMPILED else TRAP_AVX512_NOT_BUILT}[expected]
        assert result["error"] == ["RuntimeError", message]
    else:
        assert result["error"] is None


def test_every_build_gives_the_same_shots():
    results = {build: child(build, SHOTS) for build in AVAILABLE}
    reference = results["scalar"]
    assert reference["error"] is None
    for build, result in results.items():
        assert result["backend"] == build
        assert result["error"] is None
        for got, want in zip(result["shots"], reference["shots"]):
            assert got[:3] == want[:3], build
            assert got[3] == pytest.approx(want[3], abs=1e-12), build


def _disassembled_binaries():
    """The module itself (built unstripped), and the static core library when it lies next to it."""
    module = pathlib.Path(quarvo._quarvo_core.__file__).resolve()
    archive = module.parent / "libquarvo_core.a"
    return [module] + ([archive] if archive.exists() else [])


@pytest.mark.parametrize("binary", _disassembled_binaries(), ids=lambda p: p.name)
def test_wide_code_stays_inside_the_wide_namespaces(binary):
    # The archive holds every object's copy of shared inline code, so checking it as well catches a wide
    # copy even where the linker happened to keep a generic one.
    if shutil.which("objdump") is None:
        pytest.skip("objdump is not installed")
    symbols = subprocess.run(["objdump", "-t", str(binary)], capture_output=True, text=True, check=True).stdout
    if "no symbols" in symbols:
        pytest.skip(f"{binary.name} is stripped, so its code cannot be attributed to functions")
    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(binary)], capture_output=True, text=True,
                          check=True).stdout
    header = re.compile(r"^[0-9a-f]+ <(.+)>:$")
    wide = re.compile(r"^_ZZ?N6quarvo(4avx2|6avx512)")
    function, offenders, saw_wide = None, set(), False
    for line in text.splitlines():
        m = header.match(line)
        if m:
            function = m.group(1)
        elif "%ymm" in line or "%zmm" in line:
            if function and wide.match(function):
                saw_wide = True
            else:
                offenders.add(function)
    assert saw_wide == (COMPILED != ["scalar"])  # a module without the wide builds has no vector code at all
    assert not offenders
