"""quarvo: compile noisy quantum circuits with non-Clifford gates once, then sample them fast.

Circuits are written in the stim circuit text format, extended with T gates, rotations, U3,
Pauli-product rotations, expectation-value probes and readout noise. The native core lives in the
extension module ``quarvo._quarvo_core``; this package re-exports its public names.
"""

import os as _os

# OpenMP's idle workers spin for about 300,000 polls before they sleep. Between the short parallel regions
# of the array kernels that spin doubles the CPU time on an idle machine and, on a busy one, steals the
# core the other thread needs (many times the useful CPU time). A bounded spin keeps the hand-over fast
# without that cost. The runtime reads its settings once, when the extension loads it, so the default is
# set here, and only when the user has chosen no idle policy of their own.
if "GOMP_SPINCOUNT" not in _os.environ and "OMP_WAIT_POLICY" not in _os.environ:
    _os.environ["GOMP_SPINCOUNT"] = "10000"

from quarvo import _quarvo_core  # noqa: E402
from quarvo._quarvo_core import *  # noqa: F401,F403

__all__ = [name for name in dir(_quarvo_core) if not name.startswith("_")]
__version__ = _quarvo_core.version()
