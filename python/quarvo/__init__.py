"""quarvo: compile noisy quantum circuits with non-Clifford gates once, then sample them fast.

Circuits are written in the stim circuit text format (a ``stim.Circuit`` works too), extended with T
gates, rotations (angles in half-turns: ``R_Z(a)`` is exp(-i (pi/2) a Z)), U3, Pauli-product rotations,
expectation-value probes and readout noise. ``compile`` turns a circuit into a ``Program``; ``sample``
and ``sample_survivors`` run it and return a ``SampleResult``.

The compiler's stages and the VM (``trace``, ``lower``, pass managers, ``State``, ``execute``, ...) stay
importable from here and from ``quarvo.internals``, but are not part of ``__all__``.
"""

from quarvo._api import circuit_text, compile, parse, sample, sample_survivors, set_num_threads
from quarvo._quarvo_core import (
    AstNode,
    BytecodePass,
    BytecodePassManager,
    Circuit,
    DropNonUnitaryPass,
    GateType,
    HeisenbergOp,
    HirModule,
    HirPass,
    HirPassManager,
    Instruction,
    Opcode,
    OpType,
    ParseError,
    PeepholeFusionPass,
    Program,
    RemoveNoisePass,
    State,
    StatevectorSqueezePass,
    Target,
    compute_reference_syndrome,
    execute,
    get_num_threads,
    lower,
    parse_file,
    svm_backend,
    trace,
    version,
)
from quarvo._sample_result import SampleResult
from quarvo._version import __version__

# k-fault sampling, exact probabilities and stratified rare-event estimation.
from quarvo._quarvo_core import get_statevector, sample_k, sample_k_survivors
from quarvo.analysis import (
    StratifiedEstimate,
    Stratum,
    basis_probabilities,
    fault_count_distribution,
    record_probabilities,
    stratified_estimate,
)

__all__ = [
    "Circuit",
    "ParseError",
    "Program",
    "SampleResult",
    "StratifiedEstimate",
    "Stratum",
    "__version__",
    "basis_probabilities",
    "circuit_text",
    "compile",
    "fault_count_distribution",
    "get_num_threads",
    "parse",
    "parse_file",
    "record_probabilities",
    "sample",
    "sample_k",
    "sample_k_survivors",
    "sample_survivors",
    "set_num_threads",
    "stratified_estimate",
    "svm_backend",
    "version",
]
