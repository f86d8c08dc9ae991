#!/usr/bin/env python3
"""Mutation fuzzer for quarvo's inputs: circuit text, the command line and the pickled states.

Targets (--targets, comma-separated; default text,cli):

  text   circuit text, mutated line by line, compiled and sampled with random compile options
  cli    random argument vectors, circuit files, record files and standard input for python -m quarvo
  codec  Program and Circuit pickles whose decoded fields (opcodes, operands, counters, flags, hazards,
         probabilities, targets, arguments) are changed and re-encoded with a valid checksum
         (tools/quarvo_codec.py); an accepted state must also be consistent (distinct axes where an opcode
         needs two, no internal forced opcodes, hazards matching the probabilities, the post-selection flag
         matching the ops, circuit counters covering their nodes)

Each input runs in its own forked child with an address-space cap and a time limit; the parent only
classifies how the child ended:

  clean     the input ran, or was refused with one of the documented errors (for cli: a non-zero exit
            with a non-empty "error:" message and no output file left behind; for codec: ValueError on
            load, or a documented error when run, counted as "late")
  crash     the child died from a signal (a native crash or abort)
  hang      the child used more CPU time than the limit (or, far beyond it, more wall time: a deadlock)
  unexpected the child raised an exception type the module does not document for bad input, printed a
            traceback or an empty message, left a partial output, or accepted an inconsistent state

Text findings are minimised (line then token deletion, keeping the same outcome) and written to the
findings directory as .stim files; cli and codec findings as .json files. Turn each into a file of
tests/fuzz_regressions/, which the test suite replays.

Usage:
  tools/fuzz.py [--seconds N] [--seed S] [--targets T,...] [--corpus DIR] [--findings DIR] [--timeout T]
                [--memory-mb M]
  tools/fuzz.py --replay FILE...      run inputs (.stim or .json) once and print their outcomes
"""

import argparse
import base64
import contextlib
import json
import os
import random
import re
import resource
import shutil
import signal
import struct
import sys
import tempfile
import time
import traceback
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
from quarvo_codec import (CIRCUIT_COUNTERS, CIRCUIT_MAGIC, CIRCUIT_VERSION, PROGRAM_COUNTERS,  # noqa: E402
                          PROGRAM_MAGIC, PROGRAM_VERSION, FormatChanged, decode_circuit, decode_program,
                          encode_circuit, encode_program, frame, unframe)
DEFAULT_CORPUS = ROOT / "tools" / "fuzz_corpus"

# Errors the module documents for bad input or for circuits beyond its limits.
CLEAN_ERRORS = ("ParseError", "RuntimeError", "ValueError", "MemoryError", "OverflowError")
# A list element out of range is a TypeError naming its list.
LIST_ARGUMENTS = ("postselection_mask", "expected_detectors", "expected_observables")

EXIT_ACCEPTED, EXIT_REFUSED, EXIT_UNEXPECTED, EXIT_LATE = 0, 2, 3, 4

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
        mask = options["mask"]
        if len(mask) <= 2 and set(mask) <= {0, 1}:
            # A pattern, repeated over the circuit's detectors: a mask needs one flag per detector. Longer
            # lists and out-of-range values stay as they are, to check their refusal.
            num_detectors = quarvo.parse(text).num_detectors
            mask = (mask * num_detectors)[:num_detectors]
        kwargs["postselection_mask"] = mask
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


def text_work(text, options, max_nodes=None):
    """The text target's child: compile and sample; returns the exit code."""
    try:
        run_input(text, options, max_nodes)
    except BaseException as e:  # noqa: BLE001 - classify everything
        if type(e).__name__ in CLEAN_ERRORS or (isinstance(e, TypeError) and str(e).startswith(LIST_ARGUMENTS)):
            return EXIT_REFUSED
        sys.stderr.write(f"{type(e).__name__}: {e}\n")
        return EXIT_UNEXPECTED
    return EXIT_ACCEPTED


def limit_child(timeout, memory_mb):
    resource.setrlimit(resource.RLIMIT_AS, (memory_mb << 20, memory_mb << 20))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # CPU time, not wall time, so that a loaded machine does not turn slow inputs into findings; SIGXCPU's
    # default action ends the child.
    resource.setrlimit(resource.RLIMIT_CPU, (timeout, timeout + 1))


def outcome_of_work(work, timeout, memory_mb):
    """Forks a child that runs work() (which returns an exit code); returns 'clean:accepted',
    'clean:refused', 'clean:late', 'crash:<signal>', 'hang' or 'unexpected'."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = EXIT_UNEXPECTED
        try:
            limit_child(timeout, memory_mb)
            code = work()
        except BaseException:  # noqa: BLE001 - a failing harness is a finding too
            traceback.print_exc()
        finally:
            os._exit(code)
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
    return {EXIT_ACCEPTED: "clean:accepted", EXIT_REFUSED: "clean:refused", EXIT_LATE: "clean:late"}.get(
        code, "unexpected")


def outcome_of(text, options, timeout, memory_mb, max_nodes=None):
    """The outcome of one text input (see outcome_of_work)."""
    return outcome_of_work(lambda: text_work(text, options, max_nodes), timeout, memory_mb)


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


# ---- the cli target ----

# Each flag: values a stim user would give, then values that must be refused.
CLI_SHOTS = (["0", "1", "3", "64", "128", "+5", "007", "65537"],
             ["-1", "1e3", "", "abc", str(10**18 + 1), str(2**64), "0x40"])
CLI_SEEDS = (["0", "5", str(2**63 - 1), "+7"], [str(2**63), str(2**64 - 1), "-1", str(10**26), "x", " 3"])
CLI_FORMATS = ["01", "b8", "r8", "hits", "dets", "ptb64"]
CLI_FORMAT_VALUES = (CLI_FORMATS, ["xyz", "", "B8"])
CLI_OUTS = (["out.dat", None, "/dev/null", "link.dat"], ["/dev/full", "nodir/out.dat", "obs.dat", ".", "c.stim"])
CLI_OBS_OUTS = (["obs.dat", None, "/dev/null"], ["out.dat", "/dev/full", "nodir/obs.dat", "./out.dat", "link.dat"])


def _b64(data):
    return base64.b64encode(data).decode()


def _unb64(text):
    return base64.b64decode(text.encode())


def cli_records(rng, width):
    """Measurement records for m2d: well-formed in some format, then perhaps damaged."""
    import numpy as np
    from quarvo._shot_formats import write_shots
    import io
    fmt = rng.choice(CLI_FORMATS)
    shots = rng.choice([0, 1, 5, 64, 128, 300])
    bits = np.random.default_rng(rng.randrange(1 << 32)).random((shots, width)) < 0.3
    out = io.BytesIO()
    if not (fmt == "ptb64" and shots % 64):
        write_shots(out, np.packbits(bits, axis=1, bitorder="little"), width, fmt)
    data = bytearray(out.getvalue())
    for _ in range(rng.choice([0, 0, 1, 2, 5])):
        op = rng.randrange(4)
        if op == 0 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif op == 1 and data:
            del data[rng.randrange(len(data)):]
        elif op == 2:
            data[rng.randint(0, len(data)):0] = rng.choice([b"\n", b",", b" ", b"shot ", b"M", b"\xff", b"9" * 30])
        else:
            data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 20)))
    return fmt, bytes(data)


def cli_case(rng, corpus):
    """An argument vector with its files and standard input; paths are relative to a fresh directory."""
    import quarvo
    mode = rng.choice(["sample", "detect", "m2d"] * 20 + ["bogus", "--version", "--help"])
    circuit = mutate(rng, rng.choice(corpus), corpus) if rng.random() < 0.6 else rng.choice(corpus)
    files = {"c.stim": _b64(circuit.encode()), "bad.stim": _b64(b"H 0\n# \xff\xfe\nM 0\n")}
    source = rng.choice(["c.stim"] * 20 + ["stdin"] * 5 + ["/dev/null", "missing.stim", ".", "bad.stim"] +
                        (["/dev/zero"] if rng.random() < 0.05 else []))
    stdin = circuit.encode() if source == "stdin" else b""
    argv = [mode]

    def flag(name, values, p=0.5):
        if rng.random() < p:
            good, bad = values
            value = rng.choice(bad if rng.random() < 0.1 else good)
            if value is not None:
                argv.extend([name, value])

    if mode == "m2d":
        argv += ["--circuit", "c.stim" if source == "stdin" else source] if rng.random() < 0.95 else []
        try:
            width = quarvo.parse(circuit, 100_000).num_measurements
        except Exception:  # noqa: BLE001 - a circuit the parser refuses: any width
            width = rng.randrange(8)
        width = width if rng.random() < 0.9 else max(0, width + rng.choice([-1, 1, 7]))
        fmt, records = cli_records(rng, width)
        if rng.random() < 0.9:
            argv += ["--in_format", fmt if rng.random() < 0.9 else rng.choice(CLI_FORMATS + ["x"])]
        if rng.random() < 0.7:
            files["m.dat"] = _b64(records)
            argv += ["--in", "m.dat"]
        else:
            stdin = records
        if rng.random() < 0.3:
            argv.append("--skip_reference_sample")
    elif mode in ("sample", "detect"):
        if source != "stdin":
            argv += ["--in", source]
        flag("--shots", CLI_SHOTS, 0.8)
        flag("--seed", CLI_SEEDS, 0.6)
        if mode == "sample" and rng.random() < 0.3:
            argv.append("--skip_reference_sample")
    flag("--out", CLI_OUTS, 0.7)
    flag("--out_format", CLI_FORMAT_VALUES, 0.7)
    if mode != "sample":
        flag("--obs_out", CLI_OBS_OUTS, 0.4)
        flag("--obs_out_format", CLI_FORMAT_VALUES, 0.4)
        if rng.random() < 0.3:
            argv.append("--append_observables")
    if rng.random() < 0.05:
        argv.insert(rng.randint(1, len(argv)), rng.choice(["--foo", "--shots", "--in", "-", "--seed=1"]))
    return {"argv": argv, "files": files, "stdin": _b64(stdin)}


# Sampled measurement bits one cli input may ask for: an accepted request for more (say 65,537 shots of a
# circuit with 200,000 measurements) is slow by right, not a hang, so it is counted as refused unrun.
CLI_WORK_BUDGET = 1 << 27


def cli_request_too_large(argv, files):
    """Whether a sample/detect run asks for more than CLI_WORK_BUDGET record bits (when that can be told)."""
    import quarvo
    if not argv or argv[0] not in ("sample", "detect") or "--in" not in argv or "--shots" not in argv:
        return False
    try:
        shots = int(argv[argv.index("--shots") + 1])
        circuit = quarvo.parse(_unb64(files[argv[argv.index("--in") + 1]]).decode())
    except Exception:  # noqa: BLE001 - the run itself will refuse it
        return False
    width = circuit.num_measurements + circuit.num_detectors + circuit.num_observables
    return shots * max(width, 1) > CLI_WORK_BUDGET


def cli_work(case, root):
    """The cli target's child: runs the command line in a fresh directory with standard streams in files."""
    from quarvo import _cli
    if case.get("expect") is None and cli_request_too_large(case["argv"], case["files"]):
        return EXIT_REFUSED
    base = tempfile.mkdtemp(dir=root)
    work, streams = os.path.join(base, "work"), os.path.join(base, "streams")
    os.mkdir(work)
    os.mkdir(streams)
    os.chdir(work)
    for name, data in case["files"].items():
        Path(name).write_bytes(_unb64(data))
    os.symlink("out.dat", "link.dat")
    before = set(os.listdir("."))
    report = os.dup(2)
    Path(streams, "in").write_bytes(_unb64(case["stdin"]))
    for fd, name, mode in ((0, "in", os.O_RDONLY), (1, "out", os.O_WRONLY | os.O_CREAT),
                           (2, "err", os.O_WRONLY | os.O_CREAT)):
        f = os.open(os.path.join(streams, name), mode, 0o600)
        os.dup2(f, fd)
        os.close(f)
    problem = None
    try:
        status = _cli.main(case["argv"])
    except SystemExit as e:  # argparse: usage errors, --help, --version
        status = e.code
    except BaseException:  # noqa: BLE001 - a traceback is a finding
        traceback.print_exc()
        status, problem = None, "traceback"
    sys.stdout.flush()
    sys.stderr.flush()
    err = Path(streams, "err").read_text(errors="replace")
    left = sorted(set(os.listdir(".")) - before)
    if problem is None:
        if any(name.endswith(".tmp") for name in left):
            problem = f"temporary files left behind: {left}"
        elif status == 0:
            if case.get("expect") == "refused":  # regression files name the outcome they need
                problem = "accepted, but the case must be refused"
        elif status in (1, 2):
            lines = [line for line in err.splitlines() if re.match(r"quarvo( \w+)?: error: \S", line)]
            if not lines:
                problem = f"exit {status} without a non-empty error message: {err[-300:]!r}"
            elif left:
                problem = f"failed run left output files: {left}"
        else:
            problem = f"exit status {status!r}"
    if problem is not None:
        os.write(report, f"cli {case['argv']}: {problem}\n{err[-2000:]}\n".encode())
        return EXIT_UNEXPECTED
    return EXIT_ACCEPTED if status == 0 else EXIT_REFUSED


# ---- the codec target ----

MEASUREMENT_OPS = range(23, 28)  # forced twins are op + 5
FORCED_OPS = range(28, 33)
TWO_AXIS_ARRAY_OPS = (6, 7, 8, 18)  # ARRAY_CNOT, ARRAY_CZ, ARRAY_SWAP, ARRAY_U4
OP_POSTSELECT = 38
SPECIAL_DOUBLES = [float("nan"), float("inf"), -1.0, 0.0, 1.0, 1.5, 50.0, 1e300, 5e-324, -0.0]


def _interesting_u32(rng, value):
    return rng.choice([0, 1, value - 1, value + 1, 2 * value, 62, 63, 64, 65535, 65536, 2**28, 2**31,
                       2**32 - 1, rng.randrange(2**32)]) % 2**32


def program_inconsistency(p):
    """What is wrong with an accepted program that the verifier must refuse, or None."""
    for i, (op, _, a, b, *_rest) in enumerate(p["bytecode"]):
        if op in TWO_AXIS_ARRAY_OPS and a == b:
            return f"instruction {i}: opcode {op} with equal axes {a}"
        if op in FORCED_OPS:
            return f"instruction {i}: internal forced opcode {op}"
    has_post = any(ins[0] == OP_POSTSELECT for ins in p["bytecode"])
    if bool(p["has_postselection"]) != has_post:
        return f"has_postselection={p['has_postselection']} but {'a' if has_post else 'no'} OP_POSTSELECT"
    sites, hazards = p["pool"]["noise_sites"], p["pool"]["noise_hazards"]
    total = 0.0
    import math
    for i, (site, h) in enumerate(zip(sites, hazards)):
        prob = sum(c[1] for c in site)
        total += -math.log1p(-min(prob, 1 - 2**-53)) if prob == prob else float("nan")
        if not (abs(h - total) <= 1e-9 * max(1.0, abs(total))):
            return f"noise site {i}: hazard {h} does not match the probabilities (expected {total})"
    return None


def circuit_inconsistency(c, gates):
    """What is wrong with an accepted circuit (counters below what the nodes need), or None."""
    records = detectors = exp_vals = 0
    observables = 0
    per_target = {gates[n] for n in ("M", "MX", "MY", "MR", "MRX", "MRY", "MPAD")}
    per_pair = {gates[n] for n in ("MXX", "MYY", "MZZ")}
    for node in c["nodes"]:
        g = node["gate"]
        if g in per_target:
            records += len(node["targets"])
        elif g in per_pair:
            records += len(node["targets"]) // 2
        elif g == gates["MPP"]:
            records += 1
        elif g == gates["DETECTOR"]:
            detectors += 1
        elif g == gates["EXP_VAL"]:
            exp_vals += 1
        elif g == gates["OBSERVABLE_INCLUDE"] and node["args"]:
            k = node["args"][0]
            if k == k and 0 <= k < 2**32:
                observables = max(observables, int(k) + 1)
    for name, need in (("num_measurements", records), ("num_detectors", detectors),
                       ("num_observables", observables), ("num_exp_vals", exp_vals)):
        if c[name] < need:
            return f"{name}={c[name]} but the nodes need {need}"
    return None


def mutate_program(rng, p):
    """Changes 1-3 decoded fields of a program; returns what it changed."""
    pool, code, done = p["pool"], p["bytecode"], []
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(14)
        if kind == 0:
            name = rng.choice(list(PROGRAM_COUNTERS) + ["num_circuit_qubits"])
            p[name] = _interesting_u32(rng, p[name])
            done.append(f"{name}={p[name]}")
        elif kind == 1:
            p["has_postselection"] ^= 1
            done.append("has_postselection flipped")
        elif kind in (2, 3, 4) and code:
            i = rng.randrange(len(code))
            ins = code[i]
            if kind == 2:
                ins[0] = rng.choice([ins[0] + 5 if ins[0] in MEASUREMENT_OPS else ins[0], ins[0] ^ 1,
                                     rng.randrange(46), rng.choice(TWO_AXIS_ARRAY_OPS), OP_POSTSELECT])
                done.append(f"instruction {i} opcode={ins[0]}")
            elif kind == 3:
                field = rng.choice([2, 3])
                ins[field] = rng.choice([ins[5 - field], ins[field] + 1, p["peak_rank"], p["num_qubits"],
                                         65535, 0]) % 65536
                done.append(f"instruction {i} axis_{field - 1}={ins[field]}")
            else:
                field = rng.choice([1, 4, 5, 6])
                if field == 1:
                    ins[1] = rng.randrange(256)
                elif field == 6:
                    ins[6] = rng.choice(SPECIAL_DOUBLES)
                else:
                    ins[field] = _interesting_u32(rng, ins[field])
                done.append(f"instruction {i} field {field}={ins[field]}")
        elif kind == 5 and code:
            i, j = rng.randrange(len(code)), rng.randrange(len(code))
            action = rng.choice(["delete", "duplicate", "swap"])
            if action == "delete":
                del code[i]
            elif action == "duplicate":
                code.insert(i, list(code[i]))
            else:
                code[i], code[j] = code[j], code[i]
            done.append(f"instruction {i} {action}")
        elif kind == 6 and pool["noise_hazards"]:
            i = rng.randrange(len(pool["noise_hazards"]))
            pool["noise_hazards"][i] = rng.choice(SPECIAL_DOUBLES)
            done.append(f"hazard {i}={pool['noise_hazards'][i]}")
        elif kind == 7 and pool["noise_sites"]:
            site = rng.choice(pool["noise_sites"])
            if site:
                channel = rng.randrange(len(site))
                site[channel][rng.choice([0, 1, 1])] = rng.choice([rng.choice(SPECIAL_DOUBLES), 2**32 - 1, 0])
                if isinstance(site[channel][0], float):
                    site[channel][0] = 2**32 - 1
                done.append(f"noise channel {site[channel]}")
        elif kind == 8 and pool["readout_noise"]:
            entry = rng.choice(pool["readout_noise"])
            if rng.random() < 0.5:
                entry[0] = _interesting_u32(rng, entry[0])
            else:
                entry[1] = rng.choice(SPECIAL_DOUBLES)
            done.append(f"readout entry {entry}")
        elif kind == 9:
            key = rng.choice(["detector_targets", "observable_targets"])
            if pool[key]:
                targets = rng.choice(pool[key])
                targets.append(rng.choice([p["total_meas_slots"], p["num_measurements"], 2**32 - 1]))
                done.append(f"{key} += {targets[-1]}")
        elif kind == 10:
            e = p["expected_observables"]
            rng.choice([lambda: e.append(rng.choice([0, 1, 2])), lambda: e.pop() if e else None,
                        lambda: e.__setitem__(0, 7) if e else None])()
            done.append(f"expected_observables={e}")
        elif kind == 11 and pool["tableau"] is not None and pool["tableau"]["rows"]:
            row = rng.choice(pool["tableau"]["rows"])
            part = rng.choice([1, 2])
            row[part][0] ^= 1 << rng.randrange(64)
            done.append("tableau bit flipped")
        elif kind == 12 and (pool["u2"] or pool["u4"]):
            key = "u2" if pool["u2"] and (not pool["u4"] or rng.random() < 0.5) else "u4"
            i = rng.randrange(len(pool[key]))
            entry = bytearray(pool[key][i])
            at = 8 * rng.randrange((len(entry) - 4) // 8)
            entry[at:at + 8] = struct.pack("<d", rng.choice(SPECIAL_DOUBLES))
            pool[key][i] = bytes(entry)
            done.append(f"{key} matrix {i} double {at // 8}")
        else:
            key = rng.choice(["lines", "offsets", "active_k_history", "qubit_labels"])
            values = p[key]
            if values and rng.random() < 0.7:
                values[rng.randrange(len(values))] = _interesting_u32(rng, values[0])
            else:
                values.append(rng.randrange(100))
            done.append(f"{key} changed")
    return done


def mutate_circuit(rng, c, num_gates):
    done = []
    nodes = c["nodes"]
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(7)
        if kind == 0:
            name = rng.choice(list(CIRCUIT_COUNTERS))
            c[name] = rng.choice([0, max(0, c[name] - 1), c[name] + 1, 2**28, 2**28 + 1, 2**32 - 1]) % 2**32
            done.append(f"{name}={c[name]}")
        elif not nodes:
            continue
        elif kind == 1:
            node = rng.choice(nodes)
            node["gate"] = rng.randrange(num_gates + 2)
            done.append(f"gate={node['gate']}")
        elif kind == 2:
            node = rng.choice(nodes)
            if node["targets"] and rng.random() < 0.7:
                i = rng.randrange(len(node["targets"]))
                node["targets"][i] ^= rng.choice([1 << 28, 1 << 31, 1 << 29, 3 << 29, 1, 1 << 27])
            elif rng.random() < 0.5 and node["targets"]:
                node["targets"].pop()
            else:
                node["targets"].append(rng.choice([0, 1, 5, 2**28 - 1, 1 << 28]))
            done.append(f"targets={node['targets'][:8]}")
        elif kind == 3:
            node = rng.choice(nodes)
            if node["args"] and rng.random() < 0.7:
                node["args"][rng.randrange(len(node["args"]))] = rng.choice(SPECIAL_DOUBLES + [1e17, -0.5])
            elif node["args"] and rng.random() < 0.5:
                node["args"].pop()
            else:
                node["args"].append(rng.choice(SPECIAL_DOUBLES))
            done.append(f"args={node['args'][:8]}")
        elif kind == 4:
            i, j = rng.randrange(len(nodes)), rng.randrange(len(nodes))
            action = rng.choice(["delete", "duplicate", "swap"])
            if action == "delete":
                del nodes[i]
            elif action == "duplicate":
                nodes.insert(i, json.loads(json.dumps({**nodes[i], "tag": ""})) | {"tag": nodes[i]["tag"]})
            else:
                nodes[i], nodes[j] = nodes[j], nodes[i]
            done.append(f"node {i} {action}")
        elif kind == 5:
            node = rng.choice(nodes)
            node["tag"] = rng.choice([b"", b"T", b"\x00\xff", b"x" * 5000, b"]"])
            done.append(f"tag={node['tag'][:10]!r}")
        else:
            node = rng.choice(nodes)
            node["line"] = rng.choice([0, 2**32 - 1, node["line"] + 1]) % 2**32
            done.append(f"line={node['line']}")
    return done


def codec_bases(corpus):
    """Pickled states to start from: programs compiled several ways and parsed circuits of the corpus."""
    import quarvo
    bases = []
    for text in corpus:
        try:
            circuit = quarvo.parse(text, 20_000)
        except Exception:  # noqa: BLE001 - too large for a quick base
            continue
        bases.append(("circuit", circuit.__reduce_ex__(2)[2]))
        for options in ({}, {"normalize_syndromes": True},
                        {"hir_passes": quarvo.default_hir_pass_manager(),
                         "bytecode_passes": quarvo.default_bytecode_pass_manager()},
                        {"postselection_mask": ([1, 0] * circuit.num_detectors)[:circuit.num_detectors]}):
            try:
                program = quarvo.compile(text, **options)
            except Exception:  # noqa: BLE001
                continue
            if program.peak_rank <= 12:
                bases.append(("program", program.__reduce_ex__(2)[2]))
    # Only states that pass the consistency checks unchanged, so that a finding is the mutation's.
    gates = {name: v.value for name, v in quarvo.GateType.__members__.items()}
    return [(kind, state) for kind, state in bases
            if (program_inconsistency(decode_program(state)) if kind == "program"
                else circuit_inconsistency(decode_circuit(state), gates)) is None]


def codec_case(rng, bases):
    while True:
        try:
            return _codec_case(rng, bases)
        except struct.error:  # a changed value that does not fit its field: draw again
            pass


def _codec_case(rng, bases):
    import quarvo
    kind, state = rng.choice(bases)
    if rng.random() < 0.1:  # raw bytes, re-framed with a valid checksum
        magic, version = (PROGRAM_MAGIC, PROGRAM_VERSION) if kind == "program" else (CIRCUIT_MAGIC, CIRCUIT_VERSION)
        payload = bytearray(unframe(state, magic, version))
        for _ in range(rng.randint(1, 4)):
            if payload:
                payload[rng.randrange(len(payload))] = rng.randrange(256)
        return {"kind": kind, "state": _b64(frame(magic, version, bytes(payload))), "changes": ["raw bytes"]}
    if kind == "program":
        decoded = decode_program(state)
        changes = mutate_program(rng, decoded)
        state = encode_program(decoded)
    else:
        decoded = decode_circuit(state)
        changes = mutate_circuit(rng, decoded, len(quarvo.GateType.__members__))
        state = encode_circuit(decoded)
    return {"kind": kind, "state": _b64(state), "changes": changes}


def codec_work(case):
    """The codec target's child: load the state, check it is consistent, then run it."""
    import quarvo
    state = _unb64(case["state"])
    cls = quarvo.Program if case["kind"] == "program" else quarvo.Circuit
    obj = cls.__new__(cls)
    try:
        obj.__setstate__(state)
    except ValueError:
        return EXIT_REFUSED
    try:
        if case["kind"] == "program":
            problem = program_inconsistency(decode_program(state))
        else:
            gates = {name: v.value for name, v in quarvo.GateType.__members__.items()}
            problem = circuit_inconsistency(decode_circuit(state), gates)
    except FormatChanged:
        problem = None
    if problem is not None:
        sys.stderr.write(f"codec {case['kind']} {case['changes']}: accepted an inconsistent state: {problem}\n")
        return EXIT_UNEXPECTED
    try:
        program = obj if case["kind"] == "program" else quarvo.lower(quarvo.trace(obj))
        str(program)
        if program.peak_rank <= 14:
            if program.has_postselection:
                quarvo.sample_survivors(program, 16, seed=1, keep_records=True)
            else:
                quarvo.sample(program, 16, seed=1)
                with contextlib.suppress(ValueError):
                    quarvo.sample_k(program, 4, 1, seed=2)
    except (ValueError, RuntimeError, MemoryError, OverflowError, quarvo.ParseError):
        return EXIT_LATE
    return EXIT_ACCEPTED


# ---- the run ----

TARGETS = ("text", "cli", "codec")
DEFAULT_TARGETS = "text,cli,codec"


def case_outcome(target, case, args, root):
    if target == "text":
        return outcome_of(case["text"], case["options"], args.timeout, args.memory_mb, args.max_nodes or None)
    if target == "cli":
        return outcome_of_work(lambda: cli_work(case, root), args.timeout, args.memory_mb)
    return outcome_of_work(lambda: codec_work(case), args.timeout, args.memory_mb)


def load_finding(path):
    """(target, case) of a finding file: .stim files are text inputs, .json files name their target."""
    if path.suffix == ".json":
        data = json.loads(path.read_text())
        return data["target"], data["case"]
    text, options = split_options(path.read_text())
    return "text", {"text": text, "options": options}


def main(argv=None):
    # Random circuits are often random without noise: the normalising compile's warning says so, and is
    # expected here.
    warnings.filterwarnings("ignore", message=r"compile\(normalize_syndromes=True\): not deterministic")
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--targets", default=DEFAULT_TARGETS,
                    help=f"comma-separated targets out of {', '.join(TARGETS)} (default {DEFAULT_TARGETS})")
    ap.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    ap.add_argument("--findings", default=str(ROOT / "build" / "fuzz_findings"))
    ap.add_argument("--timeout", type=int, default=20, help="seconds per input")
    ap.add_argument("--memory-mb", type=int, default=4096, help="address-space cap per input")
    ap.add_argument("--max-nodes", type=int, default=100_000,
                    help="text inputs that parse to more nodes are only parsed (0: no limit)")
    ap.add_argument("--no-minimise", action="store_true")
    ap.add_argument("--replay", nargs="*", help="run these files once each and report their outcomes")
    args = ap.parse_args(argv)
    targets = [t for t in args.targets.split(",") if t]
    if not targets or set(targets) - set(TARGETS):
        ap.error(f"--targets takes a comma-separated list out of {', '.join(TARGETS)}")

    import quarvo  # noqa: F401 - loaded once here, so that each forked child starts warm
    import quarvo._cli  # noqa: F401

    root = tempfile.mkdtemp(prefix="quarvo-fuzz-")  # the cli target's working directories
    try:
        if args.replay is not None:
            bad = 0
            for path in args.replay:
                target, case = load_finding(Path(path))
                result = case_outcome(target, case, args, root) if target != "text" else \
                    outcome_of(case["text"], case["options"], args.timeout, args.memory_mb)
                print(f"{result}: {path}")
                bad += not result.startswith("clean")
            return 1 if bad else 0
        return fuzz(args, targets, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def fuzz(args, targets, root):
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    corpus = load_corpus(args.corpus)
    bases = codec_bases(corpus) if "codec" in targets else []
    findings = Path(args.findings)
    counts = {t: {} for t in targets}
    start = time.monotonic()
    inputs = 0
    while time.monotonic() - start < args.seconds:
        target = targets[inputs % len(targets)]
        if target == "text":
            case = {"text": mutate(rng, rng.choice(corpus), corpus), "options": options_for(rng)}
        elif target == "cli":
            case = cli_case(rng, corpus)
        else:
            case = codec_case(rng, bases)
        result = case_outcome(target, case, args, root)
        inputs += 1
        kind = result.split(":")[0]
        tally = counts[target]
        tally[kind] = tally.get(kind, 0) + 1
        if result != kind:
            tally[result] = tally.get(result, 0) + 1
        if kind == "clean":
            continue
        findings.mkdir(parents=True, exist_ok=True)
        stem = findings / f"{target}_{result.replace(':', '_')}_{seed}_{inputs}"
        if target == "text":
            text, options = case["text"], case["options"]
            if not args.no_minimise:
                max_nodes = args.max_nodes or None
                smaller = minimise(text, options, result, args.timeout, args.memory_mb, max_nodes)
                # Keep the minimised input only if it still fails the same way.
                if outcome_of(smaller, options, args.timeout, args.memory_mb, max_nodes) == result:
                    text = smaller
            name = stem.with_suffix(".stim")
            name.write_text(with_options(text, options))
            print(f"{result}: {name} options={options}\n{text[:400]}", flush=True)
        else:
            name = stem.with_suffix(".json")
            name.write_text(json.dumps({"target": target, "case": case}, indent=1))
            shown = case.get("argv") or case.get("changes")
            print(f"{result}: {name} {target} {shown}", flush=True)
    elapsed = time.monotonic() - start
    clean = 0
    for target in targets:
        tally = counts[target]
        clean += tally.get("clean", 0)
        print(f"fuzz {target}: {sum(v for k, v in tally.items() if ':' not in k)} inputs: "
              f"{tally.get('clean', 0)} clean ({tally.get('clean:accepted', 0)} accepted, "
              f"{tally.get('clean:refused', 0)} refused with a documented error"
              + (f", {tally.get('clean:late', 0)} refused only when run" if target == "codec" else "") +
              f"), {tally.get('crash', 0)} crashes, {tally.get('hang', 0)} hangs, "
              f"{tally.get('unexpected', 0)} unexpected")
    print(f"fuzz: seed {seed}, targets {','.join(targets)}, {inputs} inputs in {elapsed:.0f} s, "
          f"{inputs - clean} findings")
    return 0 if clean == inputs else 1


if __name__ == "__main__":
    sys.exit(main())
