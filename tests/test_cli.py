"""The command line against stim's: flag rules and ranges, bounded input, whole-or-nothing output files,
--skip_reference_sample and m2d, byte for byte against stim's own command line on Clifford circuits."""

import io
import os
import subprocess
import sys

import numpy as np
import pytest

import quarvo
from quarvo import _cli

stim = pytest.importorskip("stim")

# X_ERROR(1) flips for sure, so detection events and flips are deterministic and stim's bytes can be compared.
DETERMINISTIC = """
X 3
X_ERROR(1) 0 2
M 0 1 2 3
DETECTOR rec[-4]
DETECTOR rec[-3]
DETECTOR rec[-2] rec[-4]
OBSERVABLE_INCLUDE(0) rec[-4]
OBSERVABLE_INCLUDE(2) rec[-2] rec[-1]
"""

NON_CLIFFORD = """
R 0 1 2
H 0
T 0
CX 0 1
H 0
T 0
H 0
DEPOLARIZE1(0.1) 0 1 2
MR 0 1
M 2
DETECTOR rec[-1]
DETECTOR rec[-2] rec[-3]
OBSERVABLE_INCLUDE(0) rec[-2]
X_ERROR(0.2) 2
M 2
DETECTOR rec[-1] rec[-2]
"""


def quarvo_cli(capsys, *argv, stdin=b""):
    """Runs the command line in this process, standard input from bytes or a binary file; returns (exit
    status, standard error)."""
    old = sys.stdin
    sys.stdin = io.TextIOWrapper(io.BytesIO(stdin) if isinstance(stdin, bytes) else stdin)
    try:
        status = _cli.main([str(a) for a in argv])
    except SystemExit as e:  # argparse refusals
        status = e.code
    finally:
        sys.stdin = old
    return status, capsys.readouterr().err


def stim_cli(*argv):
    assert stim.main(command_line_args=[str(a) for a in argv]) == 0


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


# ---- ranges and flag rules ----

@pytest.mark.parametrize("flag, value, accepted", [
    ("--seed", "-1", False), ("--seed", str(2**63), False), ("--seed", str(2**64 - 1), False),
    ("--seed", str(10**26), False), ("--seed", "1.5", False), ("--seed", "0x10", False), ("--seed", "", False),
    ("--seed", " 5", False), ("--seed", "1_000", False),
    ("--seed", "0", True), ("--seed", str(2**63 - 1), True), ("--seed", "+5", True), ("--seed", "007", True),
    ("--shots", "-1", False), ("--shots", str(10**18 + 1), False), ("--shots", "1e3", False),
    ("--shots", "0", True), ("--shots", "+3", True),
])
def test_seed_and_shots_take_stims_ranges(capsys, tmp_path, flag, value, accepted):
    # stim: the seed is "a non-negative 64 bit signed integer", shots "between 0 and a quintillion".
    circuit = write(tmp_path, "c.stim", "H 0\nM 0\n")
    argv = ["sample", "--in", circuit, "--out", tmp_path / "out", flag, value]
    status, err = quarvo_cli(capsys, *argv)
    if accepted:
        assert status == 0, err
    else:
        assert status == 2 and f"argument {flag}: {flag} must be an integer from 0 to" in err
        assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("argv, message", [
    (["detect", "--out_format", "dets", "--obs_out", "o"], "--out_format dets already includes the observables"),
    (["detect", "--append_observables", "--obs_out", "o"], "cannot be combined"),
    (["detect", "--shots", "10", "--out_format", "ptb64"], "ptb64 needs a multiple of 64 shots"),
    (["detect", "--shots", "10", "--obs_out", "o", "--obs_out_format", "ptb64"], "ptb64 needs a multiple of 64"),
    (["sample", "--shots", "10", "--out_format", "ptb64"], "ptb64 needs a multiple of 64 shots"),
    (["m2d", "--circuit", "c.stim", "--in_format", "01", "--out_format", "ptb64"], "m2d does not write ptb64"),
    (["m2d", "--circuit", "c.stim", "--in_format", "01", "--obs_out", "o", "--obs_out_format", "ptb64"],
     "m2d does not write ptb64"),
    (["detect", "--out", "o", "--obs_out", "o"], "name the same file"),
    (["detect", "--out", "o", "--obs_out", "./sub/../o"], "name the same file"),
    (["detect", "--out", "o", "--obs_out", "link"], "name the same file"),
    (["m2d", "--circuit", "c.stim", "--in_format", "01", "--out", "o", "--obs_out", "o"], "name the same file"),
])
def test_refused_flag_combinations_write_nothing(capsys, tmp_path, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, "c.stim", DETERMINISTIC)
    (tmp_path / "sub").mkdir()
    os.symlink("o", tmp_path / "link")
    stdin = b"0000\n" * 10 if argv[0] == "m2d" else DETERMINISTIC.encode()
    status, err = quarvo_cli(capsys, *argv, stdin=stdin)
    assert status == 1 and err.startswith("quarvo: error: ") and message in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.stim", "link", "sub"]


@pytest.mark.parametrize("argv, stim_refuses", [
    (["detect", "--out_format", "dets", "--obs_out"], True),
    (["detect", "--append_observables", "--obs_out"], True),
    (["m2d", "--in_format", "01", "--out_format", "dets", "--obs_out"], False),
    (["m2d", "--in_format", "01", "--append_observables", "--obs_out"], False),
])
def test_observable_flag_rules_are_stims(capsys, tmp_path, argv, stim_refuses):
    circuit = write(tmp_path, "c.stim", DETERMINISTIC)
    data = write(tmp_path, "m.01", "0000\n1010\n")
    place = ["--in", data, "--circuit", circuit] if argv[0] == "m2d" else ["--in", circuit]
    tail = [tmp_path / "obs", *place, "--out", tmp_path / "out"]
    try:
        stim_cli(*argv, *tail)
        stim_refused = False
    except Exception:  # noqa: BLE001 - stim raises for refused flags
        stim_refused = True
    assert stim_refused == stim_refuses
    status, _ = quarvo_cli(capsys, *argv, *tail)
    assert (status != 0) == stim_refused


def test_help_has_no_markup_and_version_is_the_packages():
    for argv in (["--help"], ["sample", "--help"], ["detect", "--help"], ["m2d", "--help"]):
        proc = subprocess.run([sys.executable, "-m", "quarvo", *argv], capture_output=True, text=True, check=True)
        assert "``" not in proc.stdout and "usage: quarvo" in proc.stdout
    proc = subprocess.run([sys.executable, "-m", "quarvo", "--version"], capture_output=True, text=True, check=True)
    assert proc.stdout.strip() == f"quarvo {quarvo.__version__}"


# ---- bounded input, messages, output files ----

@pytest.mark.parametrize("source", ["/dev/zero", "large file", "stdin", "endless stdin"])
def test_circuit_input_is_bounded_with_parse_files_message(capsys, tmp_path, monkeypatch, source):
    monkeypatch.setattr(_cli, "_MAX_CIRCUIT_BYTES", 4096)
    big = write(tmp_path, "big.stim", "H 0\n" * 2000)
    argv = {"/dev/zero": ["--in", "/dev/zero"], "large file": ["--in", big]}.get(source, [])
    with open("/dev/zero", "rb") as zeros:
        stdin = zeros if source == "endless stdin" else b"H 0\n" * 2000
        status, err = quarvo_cli(capsys, "sample", *argv, "--out", tmp_path / "out", stdin=stdin)
    assert status == 1 and "Circuit file exceeds 1GB memory limit" in err, err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("error", [MemoryError(), RuntimeError(""), ValueError("  ")])
def test_an_error_without_text_is_named_by_its_type(capsys, tmp_path, monkeypatch, error):
    def fail(*args, **kwargs):
        raise error
    monkeypatch.setattr(quarvo, "compile", fail)
    status, err = quarvo_cli(capsys, "sample", "--out", tmp_path / "out", stdin=b"M 0\n")
    assert status == 1 and err.strip() == f"quarvo: error: {type(error).__name__}"
    assert not (tmp_path / "out").exists()


def test_non_text_circuit_bytes_name_their_line(capsys):
    status, err = quarvo_cli(capsys, "sample", stdin=b"H 0\n# \xff\nM 0\n")
    assert status == 1 and "line 2" in err


@pytest.mark.parametrize("case", ["bad obs_out directory", "bad records late", "parse error"])
def test_failed_runs_leave_existing_outputs_and_no_temporary_files(capsys, tmp_path, monkeypatch, case):
    monkeypatch.setattr(_cli, "_PROGRESS_AFTER_SECONDS", 0.0)  # progress shown: the error still starts a line
    circuit = write(tmp_path, "c.stim", DETERMINISTIC)
    out = write(tmp_path, "out", "old out\n")
    obs = tmp_path / "obs"
    if case == "bad obs_out directory":
        argv = ["detect", "--in", circuit, "--out", out, "--obs_out", tmp_path / "missing" / "obs"]
    elif case == "bad records late":  # the 70,000th record is malformed: the first chunks were written already
        records = write(tmp_path, "m.01", "0000\n" * 70000 + "012\n")
        argv = ["m2d", "--circuit", circuit, "--in", records, "--in_format", "01", "--out", out, "--obs_out", obs]
    else:
        argv = ["sample", "--in", write(tmp_path, "bad.stim", "H 0\nNOT_A_GATE 1\n"), "--out", out]
    status, err = quarvo_cli(capsys, *argv)
    last = err.splitlines()[-1]
    assert status == 1 and last.startswith("quarvo: error: ") and len(last) > len("quarvo: error: "), err
    assert (case == "bad records late") == ("shots" in err), err
    assert out.read_text() == "old out\n" and not obs.exists()
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_output_files_keep_their_mode_and_links(capsys, tmp_path):
    circuit = write(tmp_path, "c.stim", DETERMINISTIC)
    target = write(tmp_path, "target", "")
    target.chmod(0o640)
    os.symlink("target", tmp_path / "link")
    status, err = quarvo_cli(capsys, "sample", "--in", circuit, "--out", tmp_path / "link", "--shots", "2")
    assert status == 0, err
    assert (tmp_path / "link").is_symlink() and target.read_text() == "1011\n1011\n"
    assert target.stat().st_mode & 0o777 == 0o640
    status, err = quarvo_cli(capsys, "sample", "--in", circuit, "--out", "/dev/null")
    assert status == 0, err


@pytest.mark.parametrize("fmt", ["01", "hits", "dets"])
def test_record_input_without_line_ends_is_refused_after_a_bounded_read(capsys, tmp_path, fmt):
    circuit = write(tmp_path, "c.stim", DETERMINISTIC)
    status, err = quarvo_cli(capsys, "m2d", "--circuit", circuit, "--in", "/dev/zero", "--in_format", fmt,
                             "--out", tmp_path / "out")
    assert status == 1 and f"{fmt} data, shot 0" in err
    assert not (tmp_path / "out").exists()


# ---- byte for byte against stim ----

DETECT_FLAGS = [
    ["--out_format", "dets"],
    ["--out_format", "dets", "--append_observables"],
    ["--out_format", "01", "--append_observables"],
    ["--out_format", "hits", "--obs_out", "OBS", "--obs_out_format", "dets"],
    ["--out_format", "r8", "--obs_out", "OBS", "--obs_out_format", "01"],
    ["--out_format", "b8", "--shots", "64", "--obs_out", "OBS", "--obs_out_format", "ptb64"],
]


@pytest.mark.parametrize("flags", DETECT_FLAGS, ids=" ".join)
def test_detect_writes_stims_bytes(capsys, tmp_path, flags):
    circuit = write(tmp_path, "c.stim", DETERMINISTIC)

    def run(tool, name):
        out, obs = tmp_path / f"{name}.out", tmp_path / f"{name}.obs"
        shots = [] if "--shots" in flags else ["--shots", "3"]
        argv = ["detect", "--in", circuit, *shots, *flags, "--out", out]
        argv = [obs if a == "OBS" else a for a in argv]
        if tool == "stim":
            stim_cli(*argv)
        else:
            assert quarvo_cli(capsys, *argv)[0] == 0
        return out.read_bytes(), obs.read_bytes() if obs.exists() else None

    assert run("quarvo", "q") == run("stim", "s")


@pytest.mark.parametrize("circuit_text", [DETERMINISTIC, "X 1\nX_ERROR(1) 0\nMR 0 1\nM 1\nRX 4\nMPP Z2*Z3 Z1 X4\nMPAD 1 0\n"])
@pytest.mark.parametrize("fmt", ["01", "dets"])
def test_sample_skip_reference_sample_writes_stims_flips(capsys, tmp_path, circuit_text, fmt):
    circuit = write(tmp_path, "c.stim", circuit_text)
    argv = ["sample", "--in", circuit, "--shots", "4", "--out_format", fmt, "--skip_reference_sample"]
    stim_cli(*argv, "--out", tmp_path / "s")
    assert quarvo_cli(capsys, *argv, "--out", tmp_path / "q")[0] == 0
    assert (tmp_path / "q").read_bytes() == (tmp_path / "s").read_bytes()


@pytest.mark.parametrize("circuit_text, refused", [
    ("H 0\nM 0\n", "record 0 (line 2)"),
    ("H 0\nT 0\nH 0\nM 1 0\n", "record 1 (line 4)"),
    ("R_X(0.001) 0\nM 0\n", "has probability 0.99999"),  # too rare for sampling: the exact check sees it
    ("T 0\nH 1\nT 1\nT_DAG 1\nH 1\nM 0 1\nDETECTOR rec[-1]\n", None),
    ("H 0\nT 0\nT 0\nT 0\nT 0\nH 0\nR 1\nM 0 1\n", None),  # T^4 = Z: HZH = X, deterministic 1
])
def test_skip_reference_sample_needs_a_deterministic_noiseless_record(capsys, tmp_path, circuit_text, refused):
    circuit = write(tmp_path, "c.stim", circuit_text + "X_ERROR(0.3) 0\nM 0\n")
    argv = ["sample", "--in", circuit, "--shots", "200", "--seed", "3", "--out", tmp_path / "out"]
    status, err = quarvo_cli(capsys, *argv, "--skip_reference_sample")
    if refused:
        assert status == 1 and "not deterministic" in err and refused in err
        assert not (tmp_path / "out").exists()
        return
    assert status == 0, err
    flips = np.frombuffer((tmp_path / "out").read_bytes(), dtype=np.uint8).reshape(200, -1)[:, :-1] - 48
    assert quarvo_cli(capsys, *argv)[0] == 0
    raw = np.frombuffer((tmp_path / "out").read_bytes(), dtype=np.uint8).reshape(200, -1)[:, :-1] - 48
    reference = raw ^ flips
    assert (reference == reference[0]).all()
    assert not flips[:, :-1].any() and 0 < flips[:, -1].mean() < 0.5  # only the X_ERROR(0.3) record flips


@pytest.fixture(scope="module")
def surface_code(tmp_path_factory):
    """A noisy surface-code circuit (resets, feedback-free detectors over rounds) and 256 stim-sampled records."""
    root = tmp_path_factory.mktemp("surface")
    circuit = stim.Circuit.generated("surface_code:rotated_memory_x", distance=3, rounds=3,
                                     after_clifford_depolarization=0.02, before_measure_flip_probability=0.02,
                                     after_reset_flip_probability=0.02)
    path = root / "c.stim"
    path.write_text(str(circuit))
    records = circuit.compile_sampler(seed=5).sample(256, bit_packed=True)
    return path, records, circuit.num_measurements


@pytest.mark.parametrize("in_format", ["01", "b8", "r8", "hits", "dets", "ptb64"])
@pytest.mark.parametrize("flags", [
    ["--out_format", "dets", "--append_observables"],
    ["--out_format", "01", "--obs_out", "OBS", "--obs_out_format", "dets"],
    ["--out_format", "b8", "--skip_reference_sample", "--append_observables", "--obs_out", "OBS"],
    ["--out_format", "hits", "--obs_out", "OBS", "--obs_out_format", "r8"],
], ids=" ".join)
def test_m2d_writes_stims_bytes(capsys, tmp_path, surface_code, in_format, flags):
    circuit, records, width = surface_code
    data = tmp_path / f"m.{in_format}"
    stim.write_shot_data_file(data=records, path=str(data), format=in_format, num_measurements=width)

    def run(tool, name):
        out, obs = tmp_path / f"{name}.out", tmp_path / f"{name}.obs"
        argv = ["m2d", "--circuit", circuit, "--in", data, "--in_format", in_format, *flags, "--out", out]
        argv = [obs if a == "OBS" else a for a in argv]
        if tool == "stim":
            stim_cli(*argv)
        else:
            status, err = quarvo_cli(capsys, *argv)
            assert status == 0, err
        return out.read_bytes(), obs.read_bytes() if obs.exists() else None

    assert run("quarvo", "q") == run("stim", "s")


def test_m2d_of_sampled_records_equals_detect_on_a_non_clifford_circuit(capsys, tmp_path):
    # The same seed gives the same shots in both modes, so m2d must reproduce detect's detection events:
    # same record lists, same noiseless reference.
    circuit = write(tmp_path, "c.stim", NON_CLIFFORD)
    common = ["--in", circuit, "--shots", "500", "--seed", "11"]
    assert quarvo_cli(capsys, "sample", *common, "--out", tmp_path / "m.b8", "--out_format", "b8")[0] == 0
    assert quarvo_cli(capsys, "detect", *common, "--out", tmp_path / "d", "--out_format", "dets")[0] == 0
    status, err = quarvo_cli(capsys, "m2d", "--circuit", circuit, "--in", tmp_path / "m.b8", "--in_format", "b8",
                             "--out", tmp_path / "m2d", "--out_format", "dets", "--append_observables")
    assert status == 0, err
    rows = [[sorted(line.split()[1:]) for line in (tmp_path / name).read_text().splitlines()] for name in ("d", "m2d")]
    assert rows[0] == rows[1] and any(rows[0])


# ---- the fuzzer's command-line regressions ----

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLI_REGRESSIONS = sorted(p for p in os.listdir(os.path.join(ROOT, "tests", "fuzz_regressions"))
                         if p.startswith("cli_") and p.endswith(".json"))


@pytest.mark.parametrize("name", CLI_REGRESSIONS)
def test_fuzzer_cli_regression_is_refused_cleanly(name):
    # Each case runs in the fuzzer's forked child (address-space cap, CPU limit): it must exit non-zero
    # with a non-empty message, leave no output file, and never take all memory (an endless input).
    path = os.path.join(ROOT, "tests", "fuzz_regressions", name)
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "fuzz.py"), "--replay", path,
                           "--timeout", "60", "--memory-mb", "3072"], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and proc.stdout.startswith("clean:refused"), proc.stdout + proc.stderr


def test_collect_mode_is_reached_through_the_main_command():
    proc = subprocess.run([sys.executable, "-m", "quarvo", "collect", "--help"], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "--scheduler" in proc.stdout and "--max_shots" in proc.stdout
