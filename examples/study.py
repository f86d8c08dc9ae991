"""Main job: coherent versus Pauli-twirled over-rotation errors in a distance-3 surface code.

The bundled circuit (examples/surface_code_coherent.stim) is a three-round Z-basis memory experiment of
the distance-3 rotated surface code with depolarizing noise, plus a coherent over-rotation R_X(eps) of
every data qubit before each round. Errors are handled by error detection: every detector is
post-selected, and the logical error rate is the fraction of accepted shots whose logical observable
flipped. For each eps the circuit is compiled once and sampled; the table sets the coherent model next to
its Pauli twirl (X_ERROR with probability sin^2(pi eps / 2)), which is what a Clifford-only simulator
would have to use instead. Error bars are one standard error. Programs are compiled with the optimised
pipeline (the default HIR and bytecode pass managers).

Usage: python examples/study.py [shots-per-point]
"""

import math
import pathlib
import sys
import time

import quarvo

HERE = pathlib.Path(__file__).resolve().parent
DEPOLARIZING = 0.002
OVER_ROTATIONS = [0.0, 0.04, 0.08, 0.12, 0.16]  # half-turns


def rate_with_error(errors: int, shots: int) -> str:
    if shots == 0:
        return "n/a"
    rate = errors / shots
    sigma = math.sqrt(max(rate * (1 - rate), 1.0 / shots) / shots)
    return f"{rate:.2e} +- {sigma:.1e}"


def run(text: str, shots: int, seed: int):
    circuit = quarvo.parse(text)
    program = quarvo.compile(text, postselection_mask=[1] * circuit.num_detectors,
                             hir_passes=quarvo.default_hir_pass_manager(),
                             bytecode_passes=quarvo.default_bytecode_pass_manager())
    start = time.perf_counter()
    result = quarvo.sample_survivors(program, shots, seed=seed)
    return program, result, shots / (time.perf_counter() - start)


def main(argv):
    shots = int(argv[1]) if len(argv) > 1 else 400_000
    template = (HERE / "surface_code_coherent.stim").read_text().replace("{p}", repr(DEPOLARIZING))
    print(f"quarvo {quarvo.__version__} ({quarvo.svm_backend()} kernels): distance-3 surface code memory, "
          f"3 rounds, depolarizing p = {DEPOLARIZING}, error detection, {shots} shots per point")
    header = (f"{'eps':>6} {'twirl p':>9} | {'coherent: accepted':>18} {'logical error rate':>22} "
              f"{'peak rank':>9} {'shots/s':>8} | {'twirled: accepted':>17} {'logical error rate':>22}")
    print(header)
    print("-" * len(header))
    for eps in OVER_ROTATIONS:
        twirl = math.sin(math.pi * eps / 2) ** 2
        coherent_text = template.replace("R_X({eps})", f"R_X({eps!r})")
        twirled_text = template.replace("R_X({eps})", f"X_ERROR({twirl!r})")
        program, coherent, speed = run(coherent_text, shots, seed=2026)
        _, twirled, _ = run(twirled_text, shots, seed=2026)
        print(f"{eps:>6.3f} {twirl:>9.2e} | {coherent.passed_shots / shots:>18.2%} "
              f"{rate_with_error(coherent.logical_errors, coherent.passed_shots):>22} {program.peak_rank:>9} "
              f"{speed:>8.3g} | {twirled.passed_shots / shots:>17.2%} "
              f"{rate_with_error(twirled.logical_errors, twirled.passed_shots):>22}")


if __name__ == "__main__":
    main(sys.argv)
