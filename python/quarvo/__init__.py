"""quarvo: compile noisy quantum circuits with non-Clifford gates once, then sample them fast.

Circuits are written in the stim circuit text format (a ``stim.Circuit`` works too), extended with T
gates, rotations (angles in half-turns: ``R_Z(a)`` is exp(-i (pi/2) a Z)), U3, Pauli-product rotations,
expectation-value probes and readout noise. ``compile`` turns a circuit into a ``Program``; ``sample``
and ``sample_survivors`` run it and return a ``SampleResult``; ``program.compile_sampler(seed)`` returns a
``CompiledSampler`` whose calls share their set-up and continue one stream.

``compile`` takes pass managers: ``default_hir_pass_manager()`` and ``default_bytecode_pass_manager()``
build the optimised pipeline. The compiler's stages, the pass classes and the VM (``trace``, ``lower``,
``NoiseBlockPass``, ``State``, ``execute``, ...) stay importable from here and from ``quarvo.internals``,
but are not part of ``__all__``.

Errors: malformed circuit text raises ``ParseError`` (its message starts with the line); bad arguments
raise ``TypeError`` (wrong type) or ``ValueError`` (wrong value); a state larger than the memory this
process may allocate raises ``MemoryError``; a tampered pickle raises ``ValueError``.
``compile(..., normalize_syndromes=True)`` warns with ``NonDeterministicDetectorWarning`` when a
detector or observable is random without noise.
"""

import os as _os

# OpenMP's idle workers spin for about 300,000 polls before they sleep. Between the short parallel regions
# of the array kernels that spin doubles the CPU time on an idle machine and, on a busy one, steals the
# core the other thread needs (many times the useful CPU time). A bounded spin keeps the hand-over fast
# without that cost. The runtime reads its settings once, when the extension loads it, so the default is
# set here, and only when the user has chosen no idle policy of their own.
if "GOMP_SPINCOUNT" not in _os.environ and "OMP_WAIT_POLICY" not in _os.environ:
    _os.environ["GOMP_SPINCOUNT"] = "10000"

from quarvo._api import (
    circuit_text,
    compile,
    parse,
    sample,
    sample_k,
    sample_k_survivors,
    sample_survivors,
    set_num_threads,
)
from quarvo._quarvo_core import (
    AstNode,
    BytecodePass,
    BytecodePassManager,
    Circuit,
    DropNonUnitaryPass,
    ExpandRotPass,
    ExpandTPass,
    GateType,
    HeisenbergOp,
    HirModule,
    HirPass,
    HirPassManager,
    Instruction,
    MultiGatePass,
    NoiseBlockPass,
    Opcode,
    OpType,
    ParseError,
    PeepholeFusionPass,
    Program,
    RemoveNoisePass,
    SingleAxisFusionPass,
    State,
    StatevectorSqueezePass,
    SwapMeasPass,
    Target,
    TileAxisFusionPass,
    compute_reference_syndrome,
    default_bytecode_pass_manager,
    default_hir_pass_manager,
    execute,
    get_num_threads,
    group_active_axes,
    lower,
    parse_file,
    svm_backend,
    trace,
    version,
)
from quarvo._compiled_sampler import CompiledSampler, SamplerStats
from quarvo._determinism import NonDeterministicDetectorWarning
from quarvo._sample_result import SampleResult
from quarvo._version import __version__
from quarvo._fault_sets import FaultSetResult, NoiseSite, evaluate_fault_set
from quarvo._fault_set_estimate import (FaultSetCatalogue, FaultSetEstimate, FaultWeight, fault_set_catalogue,
                                        fault_set_estimate)

# k-fault sampling, exact probabilities and stratified rare-event estimation.
from quarvo._quarvo_core import get_statevector
from quarvo.analysis import (
    StratifiedEstimate,
    Stratum,
    basis_probabilities,
    fault_count_distribution,
    record_probabilities,
    stratified_estimate,
)

__all__ = [
    "BytecodePassManager",
    "Circuit",
    "CompiledSampler",
    "FaultSetResult",
    "HirPassManager",
    "NoiseSite",
    "NonDeterministicDetectorWarning",
    "ParseError",
    "Program",
    "SampleResult",
    "SamplerStats",
    "StratifiedEstimate",
    "Stratum",
    "__version__",
    "basis_probabilities",
    "circuit_text",
    "compile",
    "default_bytecode_pass_manager",
    "default_hir_pass_manager",
    "evaluate_fault_set",
    "fault_set_estimate",
    "fault_set_catalogue",
    "FaultSetCatalogue",
    "FaultSetEstimate",
    "FaultWeight",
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
