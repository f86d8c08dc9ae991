"""Compiler stages, IR classes and the VM, for inspecting and extending what ``quarvo.compile`` does.

``parse`` -> ``trace`` (Clifford front end, gives an ``HirModule``) -> HIR passes -> ``lower`` (gives a
``Program``) -> bytecode passes; ``State`` and ``execute`` run one shot by hand.
"""

from quarvo._quarvo_core import (
    AstNode,
    BytecodePass,
    BytecodePassManager,
    DropNonUnitaryPass,
    GateType,
    HeisenbergOp,
    HirModule,
    HirPass,
    HirPassManager,
    Instruction,
    Opcode,
    OpType,
    PeepholeFusionPass,
    RemoveNoisePass,
    State,
    StatevectorSqueezePass,
    Target,
    compute_reference_syndrome,
    execute,
    get_statevector,
    lower,
    trace,
)

__all__ = [
    "AstNode",
    "BytecodePass",
    "BytecodePassManager",
    "DropNonUnitaryPass",
    "GateType",
    "HeisenbergOp",
    "HirModule",
    "HirPass",
    "HirPassManager",
    "Instruction",
    "OpType",
    "Opcode",
    "PeepholeFusionPass",
    "RemoveNoisePass",
    "State",
    "StatevectorSqueezePass",
    "Target",
    "compute_reference_syndrome",
    "execute",
    "get_statevector",
    "lower",
    "trace",
]
