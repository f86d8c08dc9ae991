"""quarvo: compile noisy quantum circuits with non-Clifford gates once, then sample them fast.

Circuits are written in the stim circuit text format, extended with T gates, rotations, U3,
Pauli-product rotations, expectation-value probes and readout noise. The native core lives in the
extension module ``quarvo._quarvo_core``; this package re-exports its public names.
"""

from quarvo import _quarvo_core
from quarvo._quarvo_core import *  # noqa: F401,F403

__all__ = [name for name in dir(_quarvo_core) if not name.startswith("_")]
__version__ = _quarvo_core.version()

# Exact probabilities and stratified rare-event estimation, written in Python on top of the core.
from quarvo.analysis import (StratifiedEstimate, Stratum, basis_probabilities,  # noqa: E402
                             fault_count_distribution, record_probabilities, stratified_estimate)

__all__ += ["basis_probabilities", "record_probabilities", "fault_count_distribution", "stratified_estimate",
            "StratifiedEstimate", "Stratum"]
