"""The public Python surface: explicit exports, signatures, the shipped stub, argument checks."""

import ast
import inspect
import pathlib

import pytest

import quarvo
import quarvo.internals
from quarvo import _quarvo_core

PACKAGE = pathlib.Path(quarvo.__file__).parent
PUBLIC_FUNCTIONS = ["compile", "parse", "sample", "sample_survivors", "sample_k", "sample_k_survivors",
                    "set_num_threads", "circuit_text"]


def test_all_is_an_explicit_list_of_importable_names():
    tree = ast.parse((PACKAGE / "__init__.py").read_text())
    assigned = [n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
    assert len(assigned) == 1 and isinstance(assigned[0].value, ast.List)
    assert all(isinstance(e, ast.Constant) for e in assigned[0].value.elts)
    assert not any(isinstance(n, ast.ImportFrom) and any(a.name == "*" for a in n.names) for n in tree.body)
    for name in quarvo.__all__ + quarvo.internals.__all__:
        assert hasattr(quarvo, name), name
    # Every public name of the native module stays reachable from the package.
    for name in dir(_quarvo_core):
        if not name.startswith("_"):
            assert hasattr(quarvo, name), name
    assert quarvo.SampleResult is quarvo._sample_result.SampleResult
    assert "SampleResult" in quarvo.__all__ and "trace" not in quarvo.__all__
    assert quarvo.internals.trace is quarvo.trace is _quarvo_core.trace
    assert (PACKAGE / "py.typed").exists()


@pytest.mark.parametrize("name", PUBLIC_FUNCTIONS)
def test_public_functions_have_signatures_and_documented_units(name):
    fn = getattr(quarvo, name)
    sig = inspect.signature(fn)
    assert sig.return_annotation is not inspect.Signature.empty
    assert fn.__doc__
    if name in ("compile", "parse"):
        assert "half-turns" in fn.__doc__
    if name.startswith("sample"):
        assert "bit_packed" in sig.parameters and "skip" in sig.parameters
        assert "shots x num_measurements" in fn.__doc__ or "as in ``sample``" in fn.__doc__


def test_lower_docstring_names_only_existing_functions():
    doc = _quarvo_core.lower.__doc__
    for called in __import__("re").findall(r"(\w+)\(\)", doc):
        assert hasattr(_quarvo_core, called), called


def stub_names(text):
    tree = ast.parse(text)
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return names


def test_shipped_stub_matches_the_module():
    stub = PACKAGE / "_quarvo_core.pyi"
    assert stub.exists(), "the generated _quarvo_core.pyi is not installed next to the module"
    text = stub.read_text()
    public = {n for n in dir(_quarvo_core) if not n.startswith("_")}
    assert public <= stub_names(text)
    assert stub_names(text) - public <= {"__doc__"}
    stubgen = pytest.importorskip("nanobind.stubgen")
    fresh = stubgen.StubGen(_quarvo_core)
    fresh.put(_quarvo_core)
    assert fresh.get() == text


@pytest.mark.parametrize("call, message", [
    (lambda p: quarvo.sample(p, -1), "shots must be between 0 and 4294967295, got -1"),
    (lambda p: quarvo.sample(p, 2**32), "shots must be between"),
    (lambda p: quarvo.sample_survivors(p, -5), "shots must be between"),
    (lambda p: quarvo.sample(p, 10, seed=-1), "seed must be between 0 and 2\\*\\*64 - 1, got -1"),
    (lambda p: quarvo.sample(p, 10, seed=2**64), "seed must be between"),
    (lambda p: quarvo.sample_k(p, 10, -1), "k must be between 0 and 4294967295, got -1"),
    (lambda p: quarvo.sample_k_survivors(p, 10, 2**32, seed=1), "k must be between"),
    (lambda p: quarvo.set_num_threads(0), "at least 1, got 0"),
    (lambda p: quarvo.set_num_threads(-3), "at least 1, got -3"),
    (lambda p: quarvo.set_num_threads(10**6), "num_threads must be between 1 and"),
])
def test_argument_checks_raise_clear_value_errors(call, message):
    with pytest.raises(ValueError, match=message):
        call(quarvo.compile("M 0"))


def test_peak_rank_beyond_memory_fails_before_allocating():
    n = 45
    program = quarvo.compile("H " + " ".join(map(str, range(n))) + "\nT " + " ".join(map(str, range(n))))
    assert program.peak_rank == n
    expected_bytes = 16 << n
    with pytest.raises(MemoryError, match=f"Peak rank {n} needs a state of {expected_bytes} bytes"):
        quarvo.sample(program, 1)
    with pytest.raises(MemoryError, match="Peak rank 60 needs a state of 2\\^64 bytes"):
        quarvo.State(peak_rank=60, num_measurements=0)
