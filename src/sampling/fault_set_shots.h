#pragma once

// Shots of given fault sets with their detector and observable bits, for circuits that are decoded
// rather than (only) post-selected: the decoder needs each accepted shot's syndrome. Faults are applied as
// in fault_sets.h (only the set's faults fire, each with its chosen outcome); detectors and observables
// are normalised against the program's references.

#include <cstdint>
#include <optional>
#include <vector>

#include "sampling/fault_sets.h"

namespace quarvo {

struct FaultSetShots {
    uint32_t shots = 0;                 // shots run
    uint32_t accepted = 0;              // shots that passed post-selection (rows below)
    std::vector<uint8_t> detectors;     // accepted x num_detectors, one byte per bit
    std::vector<uint8_t> observables;   // accepted x num_observables, normalised
};

// `shots` shots per set, all sets continuing one generator seeded by `seed`, on the calling thread.
std::vector<FaultSetShots> sample_fault_set_shots(const CompiledModule &program,
                                                  const std::vector<std::vector<Fault>> &sets, uint32_t shots,
                                                  std::optional<uint64_t> seed);

}  // namespace quarvo
