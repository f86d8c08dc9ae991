"""Goodness-of-fit helpers for comparing sampled records with exact distributions."""

from __future__ import annotations

import collections

import numpy as np
from scipy import stats as scipy_stats


def row_counts(rows: np.ndarray) -> collections.Counter:
    """Counts the distinct rows of a 2-D 0/1 array, keyed by tuples of ints."""
    return collections.Counter(tuple(int(v) for v in row) for row in rows)


def g_test_pvalue(counts: collections.Counter, probs: dict, min_expected: float = 5.0) -> float:
    """G-test of observed counts against exact probabilities.

    Outcomes with small expected counts are pooled into one bin (so rare outcomes still count), and an
    observed outcome of probability zero fails outright (p-value 0).
    """
    total = sum(counts.values())
    if total == 0:
        return 1.0
    for key in counts:
        if probs.get(key, 0.0) <= 0.0:
            return 0.0
    observed, expected = [], []
    pooled_obs, pooled_exp = 0.0, 0.0
    for key, p in probs.items():
        e = p * total
        o = counts.get(key, 0)
        if e < min_expected:
            pooled_obs += o
            pooled_exp += e
        else:
            observed.append(o)
            expected.append(e)
    if pooled_exp > 0:
        observed.append(pooled_obs)
        expected.append(pooled_exp)
    if len(observed) < 2:
        return 1.0
    observed = np.array(observed, dtype=float)
    expected = np.array(expected, dtype=float)
    expected *= observed.sum() / expected.sum()
    nonzero = observed > 0
    g = 2.0 * float(np.sum(observed[nonzero] * np.log(observed[nonzero] / expected[nonzero])))
    return float(scipy_stats.chi2.sf(g, len(observed) - 1))
