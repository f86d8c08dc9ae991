"""Every code block of README.md runs as pasted.

Python blocks run as scripts in a fresh interpreter in a temporary directory; a block marked
`<!-- readme-snippet: continues the block above -->` runs in one script with the blocks before it, as a
reader pasting them in turn would. Shell blocks run with bash in a temporary directory that holds a
circuit file `c.stim` (the file the README's commands read), with `python`, `quarvo` and `sinter` bound
to this interpreter. A block marked `<!-- readme-snippet: skip, <reason> -->` is not run; the set-up
commands (which build and test the whole checkout) are marked so.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
RUNNABLE = {"python": "python", "bash": "bash", "sh": "bash", "shell": "bash"}
MARKER = re.compile(r"<!--\s*readme-snippet:\s*(.*?)\s*-->")
TIMEOUT = 900


@dataclasses.dataclass
class Block:
    line: int  # 1-based line of the opening fence
    language: str
    code: str
    marker: str  # text of the marker comment just above the fence, or ""


def readme_blocks(text: str) -> list[Block]:
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        fence = re.match(r"^```(\w*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        j = start - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        marker = MARKER.search(lines[j]) if j >= 0 else None
        blocks.append(Block(start + 1, fence.group(1), "\n".join(body) + "\n", marker.group(1) if marker else ""))
        i += 1
    return blocks


def runnable_groups(blocks: list[Block]) -> list[tuple[str, list[Block]]]:
    """(language, blocks run together) in README order, skipped blocks left out."""
    groups: list[tuple[str, list[Block]]] = []
    for block in blocks:
        if block.language not in RUNNABLE or block.marker.startswith("skip"):
            continue
        if block.marker.startswith("continues"):
            assert groups and groups[-1][0] == RUNNABLE[block.language], \
                f"README line {block.line}: marked as continuing, but no {block.language} block comes before it"
            groups[-1][1].append(block)
        else:
            groups.append((RUNNABLE[block.language], [block]))
    return groups


BLOCKS = readme_blocks(README.read_text())
GROUPS = runnable_groups(BLOCKS)


def test_every_block_is_run_or_skipped_for_a_stated_reason():
    lines = README.read_text().splitlines()
    fenced = {n for b in BLOCKS for n in range(b.line, b.line + b.code.count("\n") + 1)}
    # An indented code block (four spaces after a blank line) would escape this test.
    indented = [n for n in range(2, len(lines) + 1)
                if n not in fenced and lines[n - 1].startswith("    ") and not lines[n - 2].strip()]
    assert not indented, f"README lines {indented}: indented code blocks; fence them so that they are run"
    for block in BLOCKS:
        if block.marker.startswith("skip"):
            assert block.marker[len("skip"):].strip(" ,:"), f"README line {block.line}: a skip must say why"
        else:
            assert block.marker in ("", "continues the block above"), \
                f"README line {block.line}: unknown marker {block.marker!r}"
    assert {language for language, _ in GROUPS} == {"python", "bash"}


@pytest.fixture
def workdir(tmp_path):
    """A directory with the README's circuit file and `python`, `quarvo`, `sinter` bound to this
    interpreter (first on PATH), and the environment to run in it."""
    import stim

    circuit = stim.Circuit.generated("surface_code:rotated_memory_z", distance=3, rounds=3,
                                     after_clifford_depolarization=0.005)
    (tmp_path / "c.stim").write_text(str(circuit))
    bin_dir = tmp_path / "_bin"
    bin_dir.mkdir()
    shims = {
        "python": '"$PY" "$@"',
        "python3": '"$PY" "$@"',
        "quarvo": '"$PY" -m quarvo "$@"',
        "sinter": '"$PY" -c "import sys; from sinter._command._main import main; sys.exit(main())" "$@"',
    }
    for name, command in shims.items():
        shim = bin_dir / name
        shim.write_text(f"#!/bin/sh\nexec {command}\n")
        shim.chmod(0o755)
    env = dict(os.environ, PY=sys.executable, PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    if env.get("PYTHONPATH"):  # the blocks run elsewhere: keep a relative PYTHONPATH pointing where it did
        env["PYTHONPATH"] = os.pathsep.join(str(pathlib.Path(p).resolve()) for p in env["PYTHONPATH"].split(os.pathsep))
    return tmp_path, env


@pytest.mark.parametrize("language, group", GROUPS,
                         ids=[f"{language}-line{group[0].line}" for language, group in GROUPS])
def test_readme_block_runs(language, group, workdir):
    cwd, env = workdir
    code = "".join(block.code for block in group)
    script = cwd / ("snippet.py" if language == "python" else "snippet.sh")
    script.write_text(code if language == "python" else "set -euo pipefail\n" + code)
    command = [sys.executable, str(script)] if language == "python" else ["bash", str(script)]
    proc = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    lines = ", ".join(str(block.line) for block in group)
    assert proc.returncode == 0, f"README block(s) at line {lines} failed:\n{code}\n{proc.stdout}\n{proc.stderr}"
