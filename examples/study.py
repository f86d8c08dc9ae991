"""Main job: coherent versus Pauli-twirled over-rotation errors in a distance-3 surface code.

The bundled circuit (examples/surface_code_coherent.stim) is a three-round Z-basis memory experiment of
the distance-3 rotated surface code with depolarizing noise, plus a coherent over-rotation R_X(eps) of
every data qubit before each round. Errors are handled by error detection: every detector is
post-selected, and the logical error rate is the fraction of accepted shots whose logical observable
flipped. For each eps the circuit is compiled once and sampled; the table sets the coherent model next to
its Pauli twirl (X_ERROR with probability sin^2(pi eps / 2)), which is what a Clifford-only simulator
would have to use instead. Error bars are one standard error. Programs are compiled with the optimised
pipeline (the default HIR and bytecode pass managers).

The table is printed and written to study_output/study_table.txt; with matplotlib installed a plot of
the logical error rate against the over-rotation is written beside it (study_output/study_plot.png).

Usage: python examples/study.py [shots-per-point] [output-directory]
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


def rate_and_sigma(errors: int, shots: int) -> tuple[float, float]:
    if shots == 0:
        return math.nan, math.nan
    rate = errors / shots
    return rate, math.sqrt(max(rate * (1 - rate), 1.0 / shots) / shots)


def write_plot(points, path: pathlib.Path) -> bool:
    """Logical error rate against over-rotation, coherent next to twirled; False without matplotlib."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 4))
    eps = [p[0] for p in points]
    for column, label, marker in ((1, "coherent R_X(eps)", "o"), (2, "Pauli twirl", "s")):
        rates = [p[column][0] for p in points]
        sigmas = [p[column][1] for p in points]
        ax.errorbar(eps, rates, yerr=sigmas, marker=marker, capsize=3, label=label)
    ax.set_xlabel("over-rotation eps (half-turns)")
    ax.set_ylabel("logical error rate (accepted shots)")
    ax.set_title("distance-3 surface code, 3 rounds, error detection")
    ax.legend()
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


def main(argv):
    shots = int(argv[1]) if len(argv) > 1 else 400_000
    out_dir = pathlib.Path(argv[2]) if len(argv) > 2 else pathlib.Path("study_output")
    out_dir.mkdir(parents=True, exist_ok=True)
    lines = []
    points = []

    def emit(line: str) -> None:
        print(line)
        lines.append(line)

    template = (HERE / "surface_code_coherent.stim").read_text().replace("{p}", repr(DEPOLARIZING))
    emit(f"quarvo {quarvo.__version__} ({quarvo.svm_backend()} kernels): distance-3 surface code memory, "
          f"3 rounds, depolarizing p = {DEPOLARIZING}, error detection, {shots} shots per point")
    header = (f"{'eps':>6} {'twirl p':>9} | {'coherent: accepted':>18} {'logical error rate':>22} "
              f"{'peak rank':>9} {'shots/s':>8} | {'twirled: accepted':>17} {'logical error rate':>22}")
    emit(header)
    emit("-" * len(header))
    for eps in OVER_ROTATIONS:
        twirl = math.sin(math.pi * eps / 2) ** 2
        coherent_text = template.replace("R_X({eps})", f"R_X({eps!r})")
        twirled_text = template.replace("R_X({eps})", f"X_ERROR({twirl!r})")
        program, coherent, speed = run(coherent_text, shots, seed=2026)
        _, twirled, _ = run(twirled_text, shots, seed=2026)
        points.append((eps, rate_and_sigma(coherent.logical_errors, coherent.passed_shots),
                       rate_and_sigma(twirled.logical_errors, twirled.passed_shots)))
        emit(f"{eps:>6.3f} {twirl:>9.2e} | {coherent.passed_shots / shots:>18.2%} "
             f"{rate_with_error(coherent.logical_errors, coherent.passed_shots):>22} {program.peak_rank:>9} "
             f"{speed:>8.3g} | {twirled.passed_shots / shots:>17.2%} "
             f"{rate_with_error(twirled.logical_errors, twirled.passed_shots):>22}")

    table = out_dir / "study_table.txt"
    table.write_text("\n".join(lines) + "\n")
    plot = out_dir / "study_plot.png"
    if write_plot(points, plot):
        print(f"table: {table}, plot: {plot}")
    else:
        print(f"table: {table} (install matplotlib for a plot)")


if __name__ == "__main__":
    main(sys.argv)
