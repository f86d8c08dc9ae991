#pragma once

// The candidate fault sets of a post-selected circuit: sets of faults (at most one per site) for which
// some branch flips no post-selected detector and flips an observable. Every other set has no accepted
// logical error (g = 0): the records of a set's run are a superposition of its branches, each the
// noiseless run with the branch's record flips, and the noiseless run only reaches records whose
// detectors all read their reference; a branch that flips a post-selected detector reaches only
// rejected records, and one that flips no observable reaches only correct ones.
//
// Faults with equal signatures form a class; the enumerator lists multisets of classes. Branches follow
// fault_signatures.h: a branch picks any subset b of the rotations crossed an odd number of times, and
// flips D(set) + sum over b of the picks' detectors (exact when no pick crosses a later rotation; when one
// does, b ranges over the closure of the crossed rotations, a superset, so the list stays complete).

#include <cstdint>
#include <vector>

#include "hir/fault_signatures.h"

namespace quarvo {

struct CandidateClasses {
    // Fault rows (of FaultSignatures::faults) per class; rows with an empty signature are in no class.
    std::vector<std::vector<uint32_t>> members;
    std::vector<uint32_t> class_of_row;  // UINT32_MAX for a row in no class
    bool exact_branch_rule = true;       // false: some pick crosses a later rotation (superset rule)
    // Candidate multisets per weight: weight w's entries are w class indices each, nondecreasing.
    std::vector<std::vector<uint32_t>> candidates;  // index w - 1
    std::vector<uint64_t> nodes_visited;            // search work per weight
};

// Enumerates the candidates of weight 1 .. max_weight. Throws std::runtime_error when a weight of 4 or more
// needs more branch-rule tests than the matching allows (its keys leave too many pairs to check).
// `postselected[d]` says whether detector d is
// post-selected (others are ignored). `threads` 0: the OpenMP default.
CandidateClasses enumerate_candidates(const FaultSignatures &sig, const std::vector<uint8_t> &postselected,
                                      uint32_t max_weight, uint32_t threads);

// Whether the class multiset `classes` (indices into `members`, any order) has a branch that flips no
// post-selected detector and some observable; the same rule the enumerator applies.
bool is_candidate(const FaultSignatures &sig, const std::vector<uint8_t> &postselected,
                  const std::vector<uint32_t> &rows);

}  // namespace quarvo
