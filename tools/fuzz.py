#!/usr/bin/env python3
"""Mutation fuzzer for the circuit text front end and the compile-and-sample path.

Each input runs in its own forked child with an address-space cap and a time limit; the parent only
classifies how the child ended:

  clean     the input compiled and sampled, or was refused with one of the module's documented errors
  crash     the child died from a signal (a native crash or abort)
  hang      the child used more CPU time than the limit (or, far beyond it, more wall time: a deadlock)
  unexpected the child raised an exception type the module does not document for bad input

Findings are minimised (line then token deletion, keeping the same outcome) and written to the
findings directory; turn each into a file of tests/fuzz_regressions/, which the test suite replays.

Usage:
  tools/fuzz.py [--seconds N] [--seed S] [--corpus DIR] [--findings DIR] [--timeout T] [--memory-mb M]
  tools/fuzz.py --replay FILE...      run inputs once and print their outcomes
"""

import argparse
import json
import os
import random
import re
import resource
import signal
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_CORPUS = ROOT / "tools" / "fuzz_corpus"

# Errors the module documents for bad input or for circuits beyond its limits.
CLEAN_ERRORS = ("ParseError", "RuntimeError", "ValueError", "MemoryError", "OverflowError")
# A list element out of range is a TypeError naming its list.
LIST_ARGUMENTS = ("postselection_mask", "expected_detectors", "expected_observables")

EXIT_ACCEPTED, EXIT_REFUSED, EXIT_UNEXPECTED = 0, 2, 3

GATES_1Q = ["H", "S", "S_DAG", "X", "Y", "Z", "SQRT_X", "SQRT_X_DAG", "SQRT_Y", "H_XY", "H_YZ", "C_XYZ", "T", "T_DAG",
            "I", "M", "MX", "MY", "MR", "MRX", "MRY", "R", "RX", "RY"]
GATES_2Q = ["CX", "CY", "CZ", "SWAP", "ISWAP", "ISWAP_DAG", "CXSWAP", "XCZ", "SQRT_XX", "SQRT_ZZ", "MXX", "MYY", "MZZ",
            "II"]
NOISE_1Q = ["X_ERROR", "Y_ERROR", "Z_ERROR", "DEPOLARIZE1", "I_ERROR"]
NUMBERS = ["0", "1", "2", "3", "7", "63", "64", "65535", "65536", "268435455", "268435456", "4294967295",
           "4294967296", "-1", "1e400", "nan", "inf", "0.5", "1e-300", "2", "0.0", "1.0000001"]
TOKENS = ["rec[-1]", "rec[-2]", "!", "*", "(", ")", "{", "}", "#", "\n", " ", "\t", "\r", ",", "REPEAT 3 {\n",
          "\n}\n", "X0*Z1", "Y2", "!Z0", "sweep[0]", "rec[0]", "rec[-99]", "0.1", "(0.1)", "\x00", "\x7f"]


def random_line(rng):
    q = lambda: str(rng.choice([0, 1, 2, 3, 4, 5, rng.randrange(64), rng.randrange(200)]))
    kind = rng.randrange(12)
    if kind < 4:
        return f"{rng.choice(GATES_1Q)} " + " ".join(q() for _ in range(rng.randint(1, 4)))
    if kind < 6:
        return f"{rng.choice(GATES_2Q)} " + " ".join(q() for _ in range(2 * rng.randint(1, 2)))
    if kind == 6:
        return f"{rng.choice(NOISE_1Q)}({rng.random() / 4:.3f}) " + q()
    if kind == 7:
        return f"R_{rng.choice('XYZ')}({rng.uniform(-2, 2):.3f}) " + q()
    if kind == 8:
        return f"DETECTOR rec[-{rng.randint(1, 3)}]"
    if kind == 9:
        return f"OBSERVABLE_INCLUDE({rng.randint(0, 2)}) rec[-{rng.randint(1, 3)}]"
    if kind == 10:
        prod = "*".join(f"{rng.choice('XYZ')}{q()}" for _ in range(rng.randint(1, 3)))
        return rng.choice(["MPP ", "EXP_VAL ", "R_PAULI(0.25) "]) + prod
    return rng.choice([f"CX rec[-1] {q()}", f"CZ rec[-1] {q()}", "TICK", f"M(0.01) {q()}",
                       f"U3(0.1, 0.2, 0.3) {q()}", f"PAULI_CHANNEL_1(0.1,0.1,0.1) {q()}",
                       f"DEPOLARIZE2(0.1) {q()} {q()}", f"READOUT_NOISE(0.1) {q()}", f"MPAD {rng.randint(0, 1)}"])


def mutate(rng, text, corpus):
    lines = text.split("\n")
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(9)
        if op == 0 or not lines:
            lines.insert(rng.randint(0, len(lines)), random_line(rng))
        elif op == 1 and len(lines) > 1:
            del lines[rng.randrange(len(lines))]
        elif op == 2:
            i = rng.randrange(len(lines))
            lines.insert(i, lines[i])
        elif op == 3:  # replace a number
            i = rng.randrange(len(lines))
            spans = [m.span() for m in re.finditer(r"-?\d+(\.\d+)?", lines[i])]
            if spans:
                a, b = rng.choice(spans)
                lines[i] = lines[i][:a] + rng.choice(NUMBERS) + lines[i][b:]
        elif op == 4:  # wrap a run of lines in a REPEAT block
            a = rng.randrange(len(lines))
            b = rng.randint(a, min(len(lines), a + 5))
            count = rng.choice(["1", "2", "3", "17", "1000", "4294967295", "0"])
            lines[a:b] = [f"REPEAT {count} {{"] + lines[a:b] + ["}"]
        elif op == 5:  # insert a token inside a line
            i = rng.randrange(len(lines))
            j = rng.randint(0, len(lines[i]))
            lines[i] = lines[i][:j] + rng.choice(TOKENS) + lines[i][j:]
        elif op == 6:  # splice lines from another corpus entry
            other = rng.choice(corpus).split("\n")
            a = rng.randrange(len(other))
            lines[rng.randint(0, len(lines)):0] = other[a:a + rng.randint(1, 6)]
        elif op == 7:  # delete a character
            i = rng.randrange(len(lines))
            if lines[i]:
                j = rng.randrange(len(lines[i]))
                lines[i] = lines[i][:j] + lines[i][j + 1:]
        else:  # swap two lines
            i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
            lines[i], lines[j] = lines[j], lines[i]
    return "\n".join(lines)


def options_for(rng):
    """Keyword choices for compile(): passes, normalisation and parity lists."""
    def flags(p_nonempty, p_bad):
        if rng.random() >= p_nonempty:
            return []
        values = [rng.choice([0, 1]) for _ in range(rng.choice([1, 1, 1, 2]))]
        if rng.random() < p_bad:  # an element out of range, or a list longer than the circuit's count
            values.append(rng.choice([256, -1, 0, 1]))
            values += [0] * rng.choice([0, 20])
        return values

    return {"passes": rng.random() < 0.5, "normalize": rng.random() < 0.3,
            "mask": flags(0.15, 0.05), "observables": flags(0.1, 0.05),
            "shots": rng.choice([1, 3, 10]), "seed": rng.randrange(1 << 32)}


def run_input(text, options, max_nodes=None):
    """The work of one child. Raises whatever the module raises."""
    import quarvo
    if max_nodes is not None and len(quarvo.parse(text)) > max_nodes:
        raise ValueError("larger than this run's node budget")  # counted as refused
    kwargs = {}
    if options["passes"] and hasattr(quarvo, "default_hir_pass_manager"):
        kwargs["hir_passes"] = quarvo.default_hir_pass_manager()
        kwargs["bytecode_passes"] = quarvo.default_bytecode_pass_manager()
    if options["normalize"]:
        kwargs["normalize_syndromes"] = True
    elif options["observables"]:
        kwargs["expected_observables"] = options["observables"]
    if options["mask"]:
        kwargs["postselection_mask"] = options["mask"]
    program = quarvo.compile(text, **kwargs)
    if program.has_postselection:
        quarvo.sample_survivors(program, options["shots"], seed=options["seed"], keep_records=True)
    else:
        first = quarvo.sample(program, options["shots"], seed=options["seed"])
        again = quarvo.sample(program, options["shots"], seed=options["seed"])
        for a, b in zip(first, again):
            if a is not None and hasattr(a, "shape") and not (a == b).all():
                raise AssertionError("a seeded sample is not reproducible")
    if program.peak_rank <= 10 and program.num_qubits <= 64:
        # Spare record slots hold the records of resets, which the program does not count.
        state = quarvo.State(peak_rank=program.peak_rank, num_measurements=program.num_measurements + 1024,
                             num_detectors=program.num_detectors, num_observables=program.num_observables,
                             num_exp_vals=program.num_exp_vals, seed=options["seed"])
        quarvo.execute(program, state)


def child_main(text, options, timeout, memory_mb, max_nodes=None):
    resource.setrlimit(resource.RLIMIT_AS, (memory_mb << 20, memory_mb << 20))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # CPU time, not wall time, so that a loaded machine does not turn slow inputs into findings; SIGXCPU's
    # default action ends the child.
    resource.setrlimit(resource.RLIMIT_CPU, (timeout, timeout + 1))
    try:
        run_input(text, options, max_nodes)
    except BaseException as e:  # noqa: BLE001 - classify everything
        if type(e).__name__ in CLEAN_ERRORS or (isinstance(e, TypeError) and str(e).startswith(LIST_ARGUMENTS)):
            os._exit(EXIT_REFUSED)
        sys.stderr.write(f"{type(e).__name__}: {e}\n")
        os._exit(EXIT_UNEXPECTED)
    os._exit(EXIT_ACCEPTED)


def outcome_of(text, options, timeout, memory_mb, max_nodes=None):
    """Forks a child for one input; returns 'clean:accepted', 'clean:refused', 'crash:<signal>', 'hang' or
    'unexpected'."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        try:
            child_main(text, options, timeout, memory_mb, max_nodes)
        finally:
            os._exit(EXIT_UNEXPECTED)
    deadline = time.monotonic() + 10 * timeout + 5
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:  # idle far beyond the CPU limit: a deadlock
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hang"
        time.sleep(0.002)
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        return "hang" if sig in (signal.SIGXCPU, signal.SIGKILL) else f"crash:{signal.Signals(sig).name}"
    code = os.WEXITSTATUS(status)
    return {EXIT_ACCEPTED: "clean:accepted", EXIT_REFUSED: "clean:refused"}.get(code, "unexpected")


def minimise(text, options, outcome, timeout, memory_mb, max_nodes=None):
    """Deletes lines, then runs of characters, while the outcome stays the same; at most `budget` tries."""
    budget = [10 if outcome == "hang" else 200]  # a hang costs a whole time limit per try

    def same(candidate):
        if budget[0] == 0:
            return False
        budget[0] -= 1
        return outcome_of(candidate, options, timeout, memory_mb, max_nodes) == outcome

    for unit in ("\n", None):
        parts = text.split("\n") if unit else list(text)
        join = "\n".join if unit else "".join
        chunk = max(1, len(parts) // 2)
        while chunk >= 1:
            i = 0
            while i < len(parts):
                candidate = parts[:i] + parts[i + chunk:]
                if candidate and same(join(candidate)):
                    parts = candidate
                else:
                    i += chunk
            chunk //= 2
        text = join(parts)
    return text


OPTIONS_PREFIX = "# fuzz-options: "


def with_options(text, options):
    """A finding file: the compile options on a comment line, then the input."""
    return OPTIONS_PREFIX + json.dumps(options, sort_keys=True) + "\n" + text


def split_options(file_text):
    """Inverse of with_options; a file without the options line replays with fixed default options."""
    first, _, rest = file_text.partition("\n")
    if first.startswith(OPTIONS_PREFIX):
        return rest, json.loads(first[len(OPTIONS_PREFIX):])
    return file_text, {"passes": True, "normalize": False, "mask": [], "observables": [], "shots": 3, "seed": 1}


def load_corpus(directory):
    corpus = [p.read_text() for p in sorted(Path(directory).glob("*.stim"))]
    return corpus or ["H 0\nM 0\n"]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    ap.add_argument("--findings", default=str(ROOT / "build" / "fuzz_findings"))
    ap.add_argument("--timeout", type=int, default=20, help="seconds per input")
    ap.add_argument("--memory-mb", type=int, default=4096, help="address-space cap per input")
    ap.add_argument("--max-nodes", type=int, default=100_000,
                    help="inputs that parse to more nodes are only parsed (0: no limit)")
    ap.add_argument("--no-minimise", action="store_true")
    ap.add_argument("--replay", nargs="*", help="run these files once each and report their outcomes")
    args = ap.parse_args(argv)

    import quarvo  # noqa: F401 - loaded once here, so that each forked child starts warm

    max_nodes = args.max_nodes or None

    if args.replay is not None:
        bad = 0
        for path in args.replay:
            text, options = split_options(Path(path).read_text())
            result = outcome_of(text, options, args.timeout, args.memory_mb)
            print(f"{result}: {path}")
            bad += not result.startswith("clean")
        return 1 if bad else 0

    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    corpus = load_corpus(args.corpus)
    findings = Path(args.findings)
    counts = {}
    start = time.monotonic()
    inputs = 0
    while time.monotonic() - start < args.seconds:
        text = mutate(rng, rng.choice(corpus), corpus)
        options = options_for(rng)
        result = outcome_of(text, options, args.timeout, args.memory_mb, max_nodes)
        inputs += 1
        kind = result.split(":")[0]
        counts[kind] = counts.get(kind, 0) + 1
        if result != kind:
            counts[result] = counts.get(result, 0) + 1
        if kind != "clean":
            if not args.no_minimise:
                smaller = minimise(text, options, result, args.timeout, args.memory_mb, max_nodes)
                # Keep the minimised input only if it still fails the same way.
                if outcome_of(smaller, options, args.timeout, args.memory_mb, max_nodes) == result:
                    text = smaller
            findings.mkdir(parents=True, exist_ok=True)
            name = findings / f"{result.replace(':', '_')}_{seed}_{inputs}.stim"
            name.write_text(with_options(text, options))
            print(f"{result}: {name} options={options}\n{text[:400]}", flush=True)
    elapsed = time.monotonic() - start
    print(f"fuzz: seed {seed}, {inputs} inputs in {elapsed:.0f} s: "
          f"{counts.get('clean', 0)} clean ({counts.get('clean:accepted', 0)} compiled and sampled, "
          f"{counts.get('clean:refused', 0)} refused with a documented error), {counts.get('crash', 0)} crashes, "
          f"{counts.get('hang', 0)} hangs, "
          f"{counts.get('unexpected', 0)} unexpected errors")
    return 0 if counts.get("clean", 0) == inputs else 1


if __name__ == "__main__":
    sys.exit(main())
