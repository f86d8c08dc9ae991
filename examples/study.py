"""Main job: coherent versus Pauli-twirled over-rotation errors in a distance-3 surface code.

The bundled circuit (examples/surface_code_coherent.stim) is a three-round Z-basis memory experiment of
the distance-3 rotated surface code with depolarizing noise, plus a coherent over-rotation R_X(eps) of
every data qubit before each round. Errors are handled by error detection: every detector is
post-selected, and the logical error rate is the fraction of accepted shots whose logical observable
flipped. For each eps the circuit is compiled once and sampled; the table sets the coherent model next to
its Pauli twirl (X_ERROR with probability sin^2(pi eps / 2)), which is what a Clifford-only simulator
would have to use instead. Rates carry one standard error; a point without logical errors is given as
an upper bound (3 / accepted shots, 95 %). Programs are compiled with the optimised pipeline (the default
HIR and bytecode pass managers).

The table, with its columns explained above it, is printed and written to study_output/study_table.txt;
with matplotlib installed a plot of the logical error rate against the over-rotation (log scale) is
written beside it (study_output/study_plot.png).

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


def run(text: str, shots: int, seed: int):
    circuit = quarvo.parse(text)
    program = quarvo.compile(text, postselection_mask=[1] * circuit.num_detectors,
                             hir_passes=quarvo.default_hir_pass_manager(),
                             bytecode_passes=quarvo.default_bytecode_pass_manager())
    start = time.perf_counter()
    result = quarvo.sample_survivors(program, shots, seed=seed)
    return program, result, shots / (time.perf_counter() - start)


class Rate:
    """A logical error rate: `errors` of `shots` accepted shots."""

    def __init__(self, errors: int, shots: int):
        self.errors, self.shots = errors, shots
        self.value = errors / shots if shots else math.nan

    @property
    def sigma(self) -> float:
        """One binomial standard error."""
        return math.sqrt(self.value * (1 - self.value) / self.shots) if self.shots else math.nan

    @property
    def upper_bound(self) -> float:
        """Without errors: the one-sided 95 % upper bound 3 / shots (the rule of three)."""
        return 3 / self.shots if self.shots else math.nan

    def interval(self) -> tuple[float, float]:
        """The Wilson score interval at one standard error: unlike rate +- sigma it stays above zero, so it
        can be drawn on a log axis."""
        n, z = self.shots, 1.0
        centre = (self.value + z * z / (2 * n)) / (1 + z * z / n)
        half = z * math.sqrt(self.value * (1 - self.value) / n + z * z / (4 * n * n)) / (1 + z * z / n)
        return centre - half, centre + half

    def __str__(self) -> str:
        if not self.shots:
            return "n/a"
        if self.errors == 0:
            return f"0 (< {self.upper_bound:.1e})"
        return f"{self.value:.2e} +- {self.sigma:.1e}"


def write_plot(points, path: pathlib.Path) -> bool:
    """Logical error rate against over-rotation on a log axis, coherent next to twirled; False without
    matplotlib. Points without errors are drawn as downward triangles at their 95 % upper bound."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 4.4))
    for column, label, colour, offset in ((1, "coherent R_X(eps)", "tab:blue", -0.002),
                                          (2, "Pauli twirl (X_ERROR)", "tab:orange", 0.002)):
        # The twirl's points sit a little to the right so that overlapping error bars stay apart.
        seen = [(p[0] + offset, p[column]) for p in points if p[column].errors > 0]
        if seen:
            eps = [e for e, _ in seen]
            rates = [r.value for _, r in seen]
            low = [r.value - r.interval()[0] for _, r in seen]
            high = [r.interval()[1] - r.value for _, r in seen]
            ax.errorbar(eps, rates, yerr=[low, high], marker="o" if column == 1 else "s", color=colour,
                        capsize=3, label=label)
        bounds = [(p[0] + offset, p[column].upper_bound) for p in points if p[column].errors == 0]
        if bounds:
            ax.plot([e for e, _ in bounds], [b for _, b in bounds], linestyle="none", marker="v",
                    markerfacecolor="none", color=colour, label=f"{label}: no errors, 95 % upper bound")
    ax.set_yscale("log")
    ax.set_xlabel("over-rotation eps (half-turns)")
    ax.set_ylabel("logical error rate of accepted shots")
    ax.set_title("distance-3 surface code, 3 rounds, error detection\n"
                 "(bars: one standard error, Wilson interval)", fontsize=10)
    ax.legend(fontsize=8, loc="upper left")
    ax.grid(alpha=0.3, which="both")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


COLUMNS = """\
columns:
  eps                 over-rotation R_X(eps) of every data qubit before each round, in half-turns
  twirl p             its Pauli twirl: X_ERROR with probability sin^2(pi eps / 2)
  accepted            fraction of shots in which no detector fired (error detection keeps only these)
  logical error rate  fraction of accepted shots whose logical observable flipped, +- one standard error;
                      "0 (< x)": no logical error seen, x = 3 / accepted shots bounds the rate at 95 %
  errors              number of accepted shots with a logical error
  peak rank           most qubits the coherent program holds in its dense array (2^rank amplitudes)
  shots/s             sampling speed of the coherent program"""


def main(argv):
    shots = int(argv[1]) if len(argv) > 1 else 4_000_000
    out_dir = pathlib.Path(argv[2]) if len(argv) > 2 else pathlib.Path("study_output")
    out_dir.mkdir(parents=True, exist_ok=True)
    lines = []
    points = []

    def emit(line: str) -> None:
        print(line, flush=True)
        lines.append(line)

    template = (HERE / "surface_code_coherent.stim").read_text().replace("{p}", repr(DEPOLARIZING))
    emit(f"quarvo {quarvo.__version__} ({quarvo.svm_backend()} kernels): distance-3 surface code memory, "
         f"3 rounds, depolarizing p = {DEPOLARIZING}, error detection, {shots} shots per point")
    for line in COLUMNS.splitlines():
        emit(line)
    header = (f"{'eps':>6} {'twirl p':>9} | {'coherent: accepted':>18} {'logical error rate':>20} {'errors':>6} "
              f"{'peak rank':>9} {'shots/s':>8} | {'twirled: accepted':>17} {'logical error rate':>20} "
              f"{'errors':>6}")
    emit(header)
    emit("-" * len(header))
    for eps in OVER_ROTATIONS:
        twirl = math.sin(math.pi * eps / 2) ** 2
        coherent_text = template.replace("R_X({eps})", f"R_X({eps!r})")
        twirled_text = template.replace("R_X({eps})", f"X_ERROR({twirl!r})")
        program, coherent, speed = run(coherent_text, shots, seed=2026)
        _, twirled, _ = run(twirled_text, shots, seed=2026)
        coherent_rate = Rate(coherent.logical_errors, coherent.passed_shots)
        twirled_rate = Rate(twirled.logical_errors, twirled.passed_shots)
        points.append((eps, coherent_rate, twirled_rate))
        emit(f"{eps:>6.3f} {twirl:>9.2e} | {coherent.passed_shots / shots:>18.2%} {str(coherent_rate):>20} "
             f"{coherent_rate.errors:>6} {program.peak_rank:>9} {speed:>8.3g} | "
             f"{twirled.passed_shots / shots:>17.2%} {str(twirled_rate):>20} {twirled_rate.errors:>6}")

    table = out_dir / "study_table.txt"
    table.write_text("\n".join(lines) + "\n")
    plot = out_dir / "study_plot.png"
    if write_plot(points, plot):
        print(f"table: {table}, plot: {plot}")
    else:
        print(f"table: {table} (install matplotlib for a plot)")


if __name__ == "__main__":
    main(sys.argv)
