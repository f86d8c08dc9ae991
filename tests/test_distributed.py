"""quarvo.distributed on real Dask clusters started here: a LocalCluster of two worker processes, and a
scheduler plus two `dask worker` processes on 127.0.0.1.

The reference of every count is a single-process run written out with quarvo and pymatching directly,
over the same units (the documented seed of each unit), so a unit dropped, counted twice or seeded
differently on a worker shows up as a count that differs.
"""

import contextlib
import csv
import ctypes
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
stim = pytest.importorskip("stim")
sinter = pytest.importorskip("sinter")
pymatching = pytest.importorskip("pymatching")

import quarvo  # noqa: E402
from quarvo import analysis  # noqa: E402
from quarvo import distributed as qd  # noqa: E402
from quarvo._collect_cli import main as collect_main  # noqa: E402

TIMEOUT = 240  # seconds: generous, the machine may be busy


def magic_circuit(distance=5, p=0.03, check=True):
    """A repetition-code memory plus a magic-state check: stim reads S[T] as S (so its model is that of
    a Clifford circuit), quarvo applies T, and the check fires on about sin^2(pi/8) of the shots. The
    check must be post-selected (the model has no error that sets it, so a matching decoder refuses it);
    without ``check`` its outcome is measured but no detector."""
    circuit = stim.Circuit.generated("repetition_code:memory", distance=distance, rounds=distance,
                                     before_round_data_depolarization=p, before_measure_flip_probability=0.01)
    q = circuit.num_qubits
    circuit += stim.Circuit(f"RX {q}\nS[T] {q}\nS_DAG {q}\nMX {q}" + ("\nDETECTOR rec[-1]" if check else ""))
    return circuit


def last_detector_mask(circuit):
    return np.packbits(np.arange(circuit.num_detectors) == circuit.num_detectors - 1, bitorder="little")


def magic_task(**meta):
    circuit = magic_circuit()
    return sinter.Task(circuit=circuit, postselection_mask=last_detector_mask(circuit), json_metadata=meta)


def reference(task, decoder, seed, unit_shots, max_shots):
    """(shots, errors, discards) of the task's units run one after the other in this process."""
    circuit = task.circuit
    dem = circuit.detector_error_model(decompose_errors=True, approximate_disjoint_errors=True)
    strong_id = sinter.Task(circuit=circuit, decoder=decoder, detector_error_model=dem,
                            postselection_mask=task.postselection_mask,
                            json_metadata=task.json_metadata).strong_id()
    flags = [0] * circuit.num_detectors
    if task.postselection_mask is not None:
        flags = np.unpackbits(task.postselection_mask, bitorder="little", count=circuit.num_detectors).tolist()
    program = quarvo.compile(circuit, postselection_mask=flags, normalize_syndromes=True,
                             hir_passes=quarvo.default_hir_pass_manager(),
                             bytecode_passes=quarvo.default_bytecode_pass_manager())
    matching = pymatching.Matching.from_detector_error_model(dem)
    errors = discards = 0
    for i, start in enumerate(range(0, max_shots, unit_shots)):
        shots = min(unit_shots, max_shots - start)
        for j, chunk_start in enumerate(range(0, shots, 1 << 16)):  # a unit samples in chunks of 65536
            chunk_seed = (qd.unit_seed(seed, strong_id, unit_shots, i) + j * 0x9E3779B97F4A7C15) % 2**64
            r = quarvo.sample_survivors(program, min(1 << 16, shots - chunk_start), seed=chunk_seed,
                                        keep_records=True, bit_packed=True, skip=("measurements", "exp_vals"))
            discards += r.discards
            if decoder == "quarvo-vacuous":
                errors += int(np.count_nonzero(np.any(r.observables, axis=1)))
            else:
                predictions = matching.decode_batch(r.detectors, bit_packed_shots=True, bit_packed_predictions=True)
                errors += int(np.count_nonzero(np.any(predictions ^ r.observables, axis=1)))
    return strong_id, (max_shots, errors, discards)


def totals(stats):
    return {(s.decoder, json.dumps(s.json_metadata)): (s.shots, s.errors, s.discards) for s in stats}


def csv_units(path):
    """Unit keys of the CSV's rows, in file order."""
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f, skipinitialspace=True))
    return [(row["strong_id"], tuple(json.loads(row["custom_counts"]))) for row in rows]


# ---- clusters ------------------------------------------------------------------------------------------

def _die_with_parent():
    """Child processes get SIGKILL when the test process dies, however it dies (Linux)."""
    with contextlib.suppress(Exception):
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


@pytest.fixture(scope="module")
def local_client():
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                       dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def subprocess_client(tmp_path_factory):
    """A scheduler and two `dask worker` processes (with nannies) on random free ports of 127.0.0.1. They
    also stop by themselves: the scheduler when idle for 5 minutes, the workers 60 s after losing it."""
    folder = tmp_path_factory.mktemp("dask")
    scheduler_file = folder / "scheduler.json"
    env = dict(os.environ)
    paths = [str(pathlib.Path(quarvo.__file__).parent.parent), str(pathlib.Path(__file__).parent)]
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    common = dict(env=env, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                  preexec_fn=_die_with_parent)
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                               "--port", "0", "--no-dashboard", "--scheduler-file", str(scheduler_file),
                               "--idle-timeout", "300"], **common)]
    try:
        deadline = time.monotonic() + TIMEOUT
        while not scheduler_file.exists():
            assert procs[0].poll() is None and time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        for name in ("w0", "w1"):
            procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                           str(scheduler_file), "--host", "127.0.0.1", "--nthreads", "1",
                                           "--no-dashboard", "--death-timeout", "60", "--name", name,
                                           "--local-directory", str(folder)], **common))
        client = distributed.Client(scheduler_file=str(scheduler_file), timeout=TIMEOUT)
        client.wait_for_workers(2, timeout=TIMEOUT)
        yield client
        client.close()
    finally:
        for p in procs[::-1]:
            p.kill()
        for p in procs:
            p.wait(timeout=TIMEOUT)


@pytest.fixture(params=["local_cluster", "dask_worker_processes"])
def client(request):
    name = "local_client" if request.param == "local_cluster" else "subprocess_client"
    c = request.getfixturevalue(name)
    c.wait_for_workers(2, timeout=TIMEOUT)
    return c


def kill_a_busy_worker(client):
    """SIGKILLs the process of a worker that is running a unit (its nanny starts a new one)."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        busy = [addr for addr, keys in client.processing().items()
                if any(str(k).startswith("quarvo-unit") for k in keys)]
        if busy:
            pid = client.run(os.getpid, workers=[busy[0]])[busy[0]]
            os.kill(pid, signal.SIGKILL)
            return
        time.sleep(0.01)
    raise AssertionError("no worker was running a unit")


# ---- collect ------------------------------------------------------------------------------------------

SEED = 2024


def test_merged_counts_equal_a_single_process_run(client, tmp_path):
    tasks = [magic_task(d=5), (magic_circuit(3, check=False), {"d": 3})]
    path = tmp_path / "stats.csv"
    stats = qd.collect(tasks, client=client, max_shots=30_000, seed=SEED, unit_shots=4096,
                       decoders=["quarvo-pymatching", "quarvo-vacuous"], save_resume_filepath=path, progress=False)
    assert len(stats) == 4 and all(isinstance(s, sinter.TaskStats) for s in stats)
    plain = sinter.Task(circuit=magic_circuit(3, check=False), json_metadata={"d": 3})
    for s in stats:
        task = tasks[0] if s.json_metadata == {"d": 5} else plain
        strong_id, expected = reference(task, s.decoder, SEED, 4096, 30_000)
        assert s.strong_id == strong_id  # sinter's own id of the task
        assert (s.shots, s.errors, s.discards) == expected, s
    # Post-selection discards about sin^2(pi/8) or cos^2(pi/8) of the magic task's shots; decoding
    # removes most errors of the repetition code.
    by_key = totals(stats)
    assert 0.1 < by_key[("quarvo-pymatching", '{"d": 5}')][2] / 30_000 < 0.9
    assert by_key[("quarvo-pymatching", '{"d": 3}')][1] < by_key[("quarvo-vacuous", '{"d": 3}')][1] / 2
    # The CSV is sinter's: one row per unit, folded by sinter into the same totals.
    assert totals(sinter.read_stats_from_csv_files(path)) == by_key
    units = csv_units(path)
    assert len(units) == len(set(units)) == 4 * 8


def test_a_worker_killed_mid_run_loses_nothing_and_counts_nothing_twice(client, tmp_path):
    task = magic_task(d=5, kill=1)
    path = tmp_path / "stats.csv"
    killed = []

    def kill_once(_stats):
        if not killed:
            killed.append(1)
            kill_a_busy_worker(client)

    # A unit of 200k decoded shots takes a good fraction of a second, so the kill lands inside one (the
    # killed worker was running a unit: that unit must run again elsewhere).
    stats = qd.collect([task], client=client, max_shots=2_400_000, seed=SEED, unit_shots=200_000,
                       save_resume_filepath=path, progress=kill_once)
    assert killed
    _, expected = reference(task, "quarvo-pymatching", SEED, 200_000, 2_400_000)
    assert (stats[0].shots, stats[0].errors, stats[0].discards) == expected
    units = csv_units(path)
    assert len(units) == len(set(units)) == 12
    client.wait_for_workers(2, timeout=TIMEOUT)


def test_resume_after_an_interrupted_client_reaches_the_same_totals(local_client, tmp_path):
    tasks = [magic_task(d=5), (magic_circuit(3, check=False), {"d": 3})]
    path = tmp_path / "stats.csv"
    args = dict(client=local_client, max_shots=40_000, seed=SEED, unit_shots=2048, save_resume_filepath=path)
    seen = []

    def interrupt(_stats):
        seen.append(1)
        if len(seen) == 5:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        qd.collect(tasks, progress=interrupt, **args)
    partial = csv_units(path)
    assert len(partial) >= 5  # every unit finished before the interruption is in the file
    stats = qd.collect(tasks, progress=False, **args)
    plain = sinter.Task(circuit=magic_circuit(3, check=False), json_metadata={"d": 3})
    for s, task in zip(stats, [tasks[0], plain]):
        assert (s.shots, s.errors, s.discards) == reference(task, "quarvo-pymatching", SEED, 2048, 40_000)[1]
    units = csv_units(path)
    assert len(units) == len(set(units)) == 2 * 20 and units[:len(partial)] == partial
    # A finished study does no more work.
    again = qd.collect(tasks, progress=False, **args)
    assert totals(again) == totals(stats) and csv_units(path) == units
    # Rows that carry no unit key (written by sinter collect, say) count towards max_shots.
    with open(path, "a") as f:
        f.write(sinter.TaskStats(strong_id=stats[0].strong_id, decoder="quarvo-pymatching", json_metadata={"d": 5},
                                 shots=1000, errors=1).to_csv_line() + "\n")
    more = qd.collect(tasks, progress=False, **{**args, "max_shots": 45_000})
    assert [s.shots for s in more] == [45_000, 45_000]


def test_a_failing_task_reports_its_error_and_the_others_finish(local_client):
    good = magic_task(d=5)
    tasks = [
        good,
        (stim.Circuit("HERALDED_ERASE(0.1) 0\nM 0"), {"bad": "compile"}),  # stim reads it, quarvo refuses it
        (magic_circuit(5), {"bad": "decoding"}),  # the check is not post-selected: the matcher fails on it
    ]
    with pytest.raises(qd.CollectError) as info:
        qd.collect(tasks, client=local_client, max_shots=20_000, seed=SEED, unit_shots=4096, progress=False)
    error = info.value
    assert sorted(error.failures) == [1, 2]
    assert isinstance(error.failures[1], quarvo.ParseError) and "HERALDED_ERASE" in str(error)
    assert "perfect matching" in str(error.failures[2])  # raised on a worker, by pymatching
    assert (error.results[0].shots, error.results[0].errors) == reference(good, "quarvo-pymatching", SEED, 4096, 20_000)[1][:2]
    results = qd.collect(tasks, client=local_client, max_shots=20_000, seed=SEED, unit_shots=4096,
                         progress=False, return_exceptions=True)
    assert [type(r).__name__ for r in results] == ["TaskStats", "ParseError", "ValueError"]


def test_max_errors_stops_a_task_across_the_cluster(local_client):
    stats = qd.collect([(magic_circuit(3, p=0.1, check=False), {"d": 3})], client=local_client, max_shots=10**7,
                       max_errors=200, seed=SEED, unit_shots=2048, decoders=["quarvo-vacuous"], progress=False,
                       max_units_in_flight=4)
    # A unit has hundreds of errors: the task stopped after the units in flight when it reached the limit.
    assert 200 <= stats[0].errors and stats[0].shots <= 8 * 2048


def test_collect_command_line(subprocess_client, tmp_path):
    circuit = magic_circuit()
    circuit_path = tmp_path / "d=5,p=0.03.stim"
    circuit_path.write_text(str(circuit))
    cultivation = tmp_path / "cultivation.stim"  # T gates stim cannot read: no decoding
    cultivation.write_text("RX 0\nT 0\nX_ERROR(0.05) 0\nT_DAG 0\nMX 0\nDETECTOR rec[-1]\nOBSERVABLE_INCLUDE(0) rec[-1]\n")
    path = tmp_path / "stats.csv"
    address = subprocess_client.scheduler.address
    status = collect_main(["--circuits", str(circuit_path), "--decoders", "quarvo-pymatching", "--max_shots", "20000",
                           "--scheduler", address, "--save_resume_filepath", str(path), "--seed", str(SEED),
                           "--unit_shots", "4096", "--metadata_func", "auto", "--quiet",
                           "--postselected_detectors_predicate", f"index == {circuit.num_detectors - 1}"])
    assert status == 0
    (s,) = sinter.read_stats_from_csv_files(path)
    task = sinter.Task(circuit=circuit, postselection_mask=last_detector_mask(circuit),
                       json_metadata={"d": 5, "p": 0.03})
    assert (s.strong_id, (s.shots, s.errors, s.discards)) == reference(task, "quarvo-pymatching", SEED, 4096, 20_000)
    status = collect_main(["--circuits", str(cultivation), "--decoders", "quarvo-vacuous", "--max_shots", "20000",
                           "--scheduler", address, "--save_resume_filepath", str(path), "--quiet",
                           "--postselected_detectors_predicate", "True"])
    assert status == 0
    by_decoder = {s.decoder: s for s in sinter.read_stats_from_csv_files(path)}
    # Every shot is discarded or kept with the observable equal to the (post-selected) detector: 0.
    assert by_decoder["quarvo-vacuous"].errors == 0 and 0 < by_decoder["quarvo-vacuous"].discards < 20_000
    assert collect_main(["--circuits", str(tmp_path / "missing.stim"), "--max_shots", "1",
                         "--scheduler", address]) == 1


# ---- the stratified estimator ---------------------------------------------------------------------------

def test_stratified_estimate_on_the_cluster_equals_the_in_process_estimator(local_client):
    circuit = magic_circuit(3, p=0.01)
    flags = [0] * (circuit.num_detectors - 1) + [1]
    program = quarvo.compile(circuit, postselection_mask=flags, normalize_syndromes=True)
    decoder = qd.DemDecoder.for_circuit(circuit)
    options = dict(max_shots=60_000, min_shots=500, seed=7, min_fault_weight=1)
    for hook in (None, decoder):
        here = analysis._stratified_estimate(
            program, max_k=None, target_rse=None, tail_mass=1e-12, min_errors=10, unit_shots=3000,
            run_units=lambda units: [analysis.run_stratum_unit(program, u, hook) for u in units], **options)
        there = qd.stratified_estimate(program, client=local_client, decoder=hook, unit_shots=3000, **options)
        assert there == here
    # Decoding removes most errors of the memory: the hook reaches the units.
    assert there.error_rate < 0.5 * qd.stratified_estimate(program, client=local_client, unit_shots=3000,
                                                            **options).error_rate
