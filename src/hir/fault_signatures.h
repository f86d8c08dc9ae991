#pragma once

// What each single fault does to a circuit's records, read from its HIR: the detectors and observables it
// flips when every rotation is skipped, and the rotations it crosses (anticommutes with). Everything in
// the HIR is in the start frame, so a fault is its channel mask from its position on; a measurement whose
// mask it anticommutes with has its record flipped, and a flipped record's conditional Paulis (reset
// corrections, classically controlled gates) join the frame where they stand.
//
// A rotation exp(-i theta P) that a frame E crosses turns E into cos(2 theta) E + i sin(2 theta) P E just
// after it: a branch that "picks" P (for T, (1 + iP) / sqrt2). Each rotation's pick is itself a fault at
// the rotation's position, with its own signature here (it may cross later rotations). Everything is
// linear over GF(2): a branch of a fault set is the set's faults plus the picks it made, and its flips are
// the XOR of their signatures. A pick at rotation r is possible exactly when the XOR of the crossings of
// the set's faults and of the earlier picks has bit r set.

#include <cstdint>
#include <vector>

#include "hir/hir_module.h"

namespace quarvo {

// Rows of bit vectors, `words` 64-bit words per row.
struct BitRows {
    uint32_t bits = 0;
    uint32_t words = 0;
    std::vector<uint64_t> data;  // rows * words

    BitRows() = default;
    BitRows(uint32_t num_bits, size_t rows)
        : bits(num_bits), words((num_bits + 63) / 64), data(rows * ((num_bits + 63) / 64), 0) {}
    uint64_t *row(size_t i) { return data.data() + i * words; }
    const uint64_t *row(size_t i) const { return data.data() + i * words; }
    bool get(size_t i, uint32_t b) const { return (row(i)[b >> 6] >> (b & 63)) & 1; }
    void flip(size_t i, uint32_t b) { row(i)[b >> 6] ^= uint64_t{1} << (b & 63); }
};

// One signature per row: detectors and observables flipped, rotations crossed.
struct SignatureRows {
    BitRows detectors;
    BitRows observables;
    BitRows crossings;  // bit r: rotation r (the r-th T_GATE or PHASE_ROTATION op in op order)
};

struct FaultSignatures {
    uint32_t num_detectors = 0;
    uint32_t num_observables = 0;
    uint32_t num_rotations = 0;
    // One row per fault: every channel of every HIR noise site (site order, then channel order), then
    // every readout-noise entry.
    SignatureRows faults;
    std::vector<uint32_t> fault_site;     // HIR noise site, or num_noise_sites + readout entry index
    std::vector<uint32_t> fault_channel;  // channel within the site (0 for a readout entry)
    std::vector<uint32_t> site_first_row;  // per HIR site (and readout entry): its first row
    // One row per rotation: the signature of its own Pauli picked just after it (crossings of later
    // rotations only).
    SignatureRows picks;
    std::vector<uint32_t> rotation_op;  // the op position of each rotation
};

// Signatures of every fault and pick of `hir` (any module the trace made, before or after passes).
FaultSignatures fault_signatures(const HirModule &hir);

}  // namespace quarvo
