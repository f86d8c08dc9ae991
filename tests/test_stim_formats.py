"""stim interoperability: stim.Circuit input, bit-packed results, stim's shot data formats, the CLI."""

import io
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quarvo
from quarvo._shot_formats import FORMATS, ShotReader, write_shots

stim = pytest.importorskip("stim")

NOISY = """
H 0
T 0
CX 0 1
DEPOLARIZE2(0.2) 0 1
X_ERROR(0.3) 2 3 4 5 6 7 8 9 10
M 0 1 2 3 4 5 6 7 8 9 10
DETECTOR rec[-1]
DETECTOR rec[-2]
DETECTOR rec[-3] rec[-4]
OBSERVABLE_INCLUDE(0) rec[-5]
OBSERVABLE_INCLUDE(1) rec[-6]
"""


def test_compile_and_parse_accept_a_stim_circuit():
    circuit = stim.Circuit(NOISY.replace("T 0\n", ""))
    from_stim = quarvo.compile(circuit)
    from_text = quarvo.compile(str(circuit))
    assert str(from_stim) == str(from_text)
    assert np.array_equal(quarvo.sample(from_stim, 500, seed=3).detectors,
                          quarvo.sample(from_text, 500, seed=3).detectors)
    assert len(quarvo.parse(circuit)) == len(quarvo.parse(str(circuit)))
    assert quarvo.parse(circuit, 100).num_measurements == 11


def test_generated_stim_circuit_compiles_and_matches_stim_detection_rates():
    circuit = stim.Circuit.generated("repetition_code:memory", distance=3, rounds=2,
                                     before_round_data_depolarization=0.05)
    program = quarvo.compile(circuit, normalize_syndromes=True)
    dets = quarvo.sample(program, 20000, seed=1).detectors
    ref = circuit.compile_detector_sampler(seed=1).sample(20000)
    assert np.allclose(dets.mean(axis=0), ref.mean(axis=0), atol=0.02)


# Every sampler takes the same record options: name -> (arguments after shots, keyword arguments).
SAMPLERS = {
    "sample": ((), {}),
    "sample_survivors": ((), {"keep_records": True}),
    "sample_k": ((2,), {}),
    "sample_k_survivors": ((2,), {"keep_records": True}),
}


def sampler_call(name):
    args, extra = SAMPLERS[name]
    return lambda program, shots, **kw: getattr(quarvo, name)(program, shots, *args, **extra, **kw)


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_bit_packed_rows_are_packbits_of_the_default_rows(sampler):
    program = quarvo.compile(NOISY)
    call = sampler_call(sampler)
    plain = call(program, 300, seed=9)
    packed = call(program, 300, seed=9, bit_packed=True)
    for name in ("measurements", "detectors", "observables"):
        a, b = getattr(plain, name), getattr(packed, name)
        assert b.dtype == np.uint8 and b.shape == (a.shape[0], (a.shape[1] + 7) // 8)
        assert np.array_equal(b, np.packbits(a, axis=1, bitorder="little"))
    assert packed.measurements.shape[1] == 2  # 11 records -> 2 bytes per row
    if sampler.startswith("sample_k"):
        # Two faults per row: the X_ERROR sites flip records 2 .. 10, one DEPOLARIZE2 site the first two.
        assert set(plain.measurements[:, 2:].sum(axis=1).tolist()) <= {1, 2}


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_skipped_arrays_are_none_and_the_rest_unchanged(sampler):
    program = quarvo.compile(NOISY)
    call = sampler_call(sampler)
    full = call(program, 200, seed=4)
    part = call(program, 200, seed=4, skip="measurements")
    assert part.measurements is None
    assert np.array_equal(part.detectors, full.detectors)
    assert np.array_equal(part.observables, full.observables)
    none = call(program, 200, seed=4, skip=["measurements", "detectors", "observables", "exp_vals"])
    assert none.measurements is none.detectors is none.observables is none.exp_vals is None
    if sampler.endswith("survivors"):
        assert (none.passed_shots, none.logical_errors) == (full.passed_shots, full.logical_errors)
        assert np.array_equal(none.observable_ones, full.observable_ones)
    with pytest.raises(ValueError, match="unknown array 'meas'"):
        call(program, 10, skip=["meas"])


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("num_bits", [0, 1, 8, 11, 300])
def test_formats_match_stim_writer_and_reader(tmp_path, fmt, num_bits):
    rng = np.random.default_rng(num_bits)
    shots = 128
    bits = rng.random((shots, num_bits)) < 0.3
    bits[:3] = False
    if num_bits:
        bits[3, -1] = True
    packed = np.packbits(bits, axis=1, bitorder="little")
    for kind in "MDL":
        ours = io.BytesIO()
        write_shots(ours, packed, num_bits, fmt, dets_prefix=kind)
        path = tmp_path / f"stim.{fmt}"
        stim.write_shot_data_file(data=packed, path=str(path), format=fmt, num_measurements=num_bits * (kind == "M"),
                                  num_detectors=num_bits * (kind == "D"), num_observables=num_bits * (kind == "L"))
        assert ours.getvalue() == path.read_bytes()
        if num_bits == 0 and fmt in ("b8", "ptb64"):
            continue  # zero-width rows take no bytes, so a reader cannot count them
        back = stim.read_shot_data_file(path=str(path), format=fmt, bit_packed=True,
                                        num_measurements=num_bits * (kind == "M"),
                                        num_detectors=num_bits * (kind == "D"),
                                        num_observables=num_bits * (kind == "L"))
        assert np.array_equal(back, packed)


def read_all(data, num_bits, fmt, chunk=50):
    reader = ShotReader(io.BytesIO(data), num_bits, fmt)
    parts = []
    while (part := reader.read(chunk)).shape[0]:
        parts.append(part)
    return np.concatenate(parts) if parts else np.zeros((0, (num_bits + 7) // 8), dtype=np.uint8)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("num_bits", [0, 1, 8, 11, 300])
def test_reader_reads_what_stim_writes(tmp_path, fmt, num_bits):
    if num_bits == 0 and fmt in ("b8", "ptb64"):
        with pytest.raises(ValueError, match="Can't tell how many shots"):
            ShotReader(io.BytesIO(b""), 0, fmt)
        return
    rng = np.random.default_rng(num_bits + 1)
    bits = rng.random((192, num_bits)) < 0.4
    bits[:2] = False
    bits[2] = True
    packed = np.packbits(bits, axis=1, bitorder="little")
    path = tmp_path / "data"
    stim.write_shot_data_file(data=packed, path=str(path), format=fmt, num_measurements=num_bits)
    # Chunks of 50 rows: reads that end inside ptb64 groups and r8 records carry over correctly.
    assert np.array_equal(read_all(path.read_bytes(), num_bits, fmt), packed)


# Input stim accepts in its own way and input it refuses, for records of 3 bits.
READER_CASES = [
    ("01", b"010\r\n"), ("01", b"010"), ("01", b"\n"), ("01", b"01\n"), ("01", b"0102\n"), ("01", b"0a0\n"),
    ("hits", b"1,1\n"), ("hits", b"2,0\n"), ("hits", b"3\n"), ("hits", b"\n1\n"), ("hits", b" 1\n"),
    ("hits", b"1,\n"), ("hits", b"01\n"), ("hits", b"1"), ("hits", b"-1\n"), ("hits", b"1\r\n"),
    ("dets", b"shot M1 M1\n"), ("dets", b"shot M1"), ("dets", b"\nshot M1\n\nshot\n"), ("dets", b"shot D0\n"),
    ("dets", b"shot M3\n"), ("dets", b"shot  M1\n"), ("dets", b"shotM1\n"), ("dets", b"SHOT M1\n"),
    ("dets", b"shot M01\n"), ("dets", b"shot M1 \n"), ("dets", b"shot M\n"), ("dets", b"shot L0\n"),
    ("b8", b"\xff\x01"), ("b8", b""), ("r8", b"\x01\x01"), ("r8", b"\x03"), ("r8", b"\x00\x00\x00\x00"),
    ("r8", b"\x04"), ("r8", b"\x01"), ("r8", b"\xff"), ("ptb64", b"\x01" * 8), ("ptb64", b"\x05" * 24),
]


@pytest.mark.parametrize("fmt, data", READER_CASES)
def test_reader_accepts_and_refuses_what_stim_does(tmp_path, fmt, data):
    path = tmp_path / "data"
    path.write_bytes(data)
    try:
        expected = stim.read_shot_data_file(path=str(path), format=fmt, num_measurements=3, bit_packed=True)
    except ValueError:
        with pytest.raises(ValueError, match=f"{fmt} data, shot"):
            read_all(data, 3, fmt)
        return
    assert np.array_equal(read_all(data, 3, fmt), expected & 0b111)  # bits past the width are not data


def test_sampled_bit_packed_results_round_trip_through_stim_files(tmp_path):
    program = quarvo.compile(NOISY)
    result = quarvo.sample(program, 256, seed=5, bit_packed=True)
    for fmt in FORMATS:
        path = tmp_path / f"m.{fmt}"
        stim.write_shot_data_file(data=result.measurements, path=str(path), format=fmt,
                                  num_measurements=program.num_measurements)
        back = stim.read_shot_data_file(path=str(path), format=fmt, bit_packed=True,
                                        num_measurements=program.num_measurements)
        assert np.array_equal(back, result.measurements)


def cli(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "quarvo", *args], input=stdin, capture_output=True, check=False)


@pytest.mark.parametrize("fmt", FORMATS)
def test_cli_sample_and_detect_write_what_the_library_samples(tmp_path, fmt):
    circuit_path = tmp_path / "c.stim"
    circuit_path.write_text(NOISY)
    program = quarvo.compile(NOISY)
    normalized = quarvo.compile(NOISY, normalize_syndromes=True)
    out = tmp_path / "m.out"
    run = cli("sample", "--in", str(circuit_path), "--out", str(out), "--out_format", fmt, "--shots", "192",
              "--seed", "7")
    assert run.returncode == 0, run.stderr
    got = stim.read_shot_data_file(path=str(out), format=fmt, bit_packed=False,
                                   num_measurements=program.num_measurements)
    assert np.array_equal(got, quarvo.sample(program, 192, seed=7).measurements.astype(bool))

    expected = quarvo.sample(normalized, 192, seed=7)
    nd, no = normalized.num_detectors, normalized.num_observables
    if fmt == "dets":  # stim's dets output of detect carries the observables itself and takes no --obs_out
        run = cli("detect", "--out", str(out), "--out_format", fmt, "--shots", "192", "--seed", "7",
                  stdin=NOISY.encode())
        assert run.returncode == 0, run.stderr
        both = stim.read_shot_data_file(path=str(out), format=fmt, bit_packed=False, num_detectors=nd,
                                        num_observables=no)
        assert np.array_equal(both, np.hstack([expected.detectors, expected.observables]).astype(bool))
        return
    obs_out = tmp_path / "o.out"
    run = cli("detect", "--out", str(out), "--out_format", fmt, "--shots", "192", "--seed", "7",
              "--obs_out", str(obs_out), "--obs_out_format", fmt, stdin=NOISY.encode())
    assert run.returncode == 0, run.stderr
    dets = stim.read_shot_data_file(path=str(out), format=fmt, bit_packed=False, num_detectors=nd)
    obs = stim.read_shot_data_file(path=str(obs_out), format=fmt, bit_packed=False, num_observables=no)
    assert np.array_equal(dets, expected.detectors.astype(bool))
    assert np.array_equal(obs, expected.observables.astype(bool))


def test_cli_append_observables_and_errors(tmp_path):
    run = cli("detect", "--shots", "64", "--seed", "2", "--out_format", "dets", "--append_observables",
              stdin=NOISY.encode())
    assert run.returncode == 0, run.stderr
    lines = run.stdout.decode().splitlines()
    assert len(lines) == 64 and all(line.startswith("shot") for line in lines)
    assert any(" L" in line for line in lines) and any(" D" in line for line in lines)
    bad = cli("sample", "--shots", "10", stdin=b"NOT_A_GATE 0")
    assert bad.returncode == 1 and b"quarvo: error:" in bad.stderr
    assert cli("sample", "--shots", "10", "--out_format", "ptb64", stdin=b"M 0").returncode == 1
