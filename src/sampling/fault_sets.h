#pragma once

// Evaluation of given fault sets: each set's faults applied exactly (no other noise fires), over the
// circuit's own random branches. Fault sites are numbered as in k_fault.h: quantum noise sites 0 .. Q-1
// (constant-pool order), then readout-noise entries Q .. N-1. Detector and observable references are the
// program's own (its expected parities), so a fault is judged against the unmodified program.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quarvo {

struct CompiledModule;
struct ConstantPool;
struct NoiseChannel;
struct SchrodingerState;

struct Fault {
    uint32_t site = 0;     // fault site index
    uint32_t channel = 0;  // quantum site: index into its channels; readout entry: 0 (the flip)
};

struct FaultSetResult {
    double acceptance = 0.0;            // P(no post-selection check fires)
    double logical_error = 0.0;         // P(accepted and some normalised observable is 1)
    double acceptance_stderr = 0.0;     // 0 when exact
    double logical_error_stderr = 0.0;  // 0 when exact
    bool exact = false;                 // summed over every measurement record instead of sampled
};

// The pieces evaluate_fault_sets and the fault-set shot sampler (fault_set_shots.h) share.
// A set's quantum faults (site < Q) and readout flips (entry indices), sorted and checked against the
// program: std::invalid_argument for a site or channel out of range or a site listed twice.
struct SortedFaults {
    std::vector<Fault> quantum;
    std::vector<uint32_t> readout;
};
SortedFaults sort_faults(const ConstantPool &pool, const std::vector<Fault> &set, size_t set_index);

// Makes a working copy fire exactly the set's outcomes: each faulty site keeps only its chosen channel,
// with probability 1, so the VM's channel draw cannot pick another. Restores the sites on destruction.
class ForcedChannels {
   public:
    ForcedChannels(ConstantPool &pool, const std::vector<Fault> &faults);
    ~ForcedChannels();
    ForcedChannels(const ForcedChannels &) = delete;
    ForcedChannels &operator=(const ForcedChannels &) = delete;

   private:
    ConstantPool &pool_;
    std::vector<std::pair<uint32_t, std::vector<NoiseChannel>>> saved_;
};

// Prepares a reset state for one shot of the set in k-fault mode: only the listed sites fire.
void prepare_forced_shot(SchrodingerState &state, const SortedFaults &faults);

// Largest number of measurement records for which a set is evaluated by enumerating all 2^M records.
inline constexpr uint32_t kMaxExactMeasurements = 12;

// One result per set. Exact (every record forced in turn, its probability summed) when the program has
// no hidden measurement slots and at most `max_exact_measurements` (capped at kMaxExactMeasurements)
// records; otherwise `shots` shots per set, all sets from one generator seeded by `seed`, on the program's
// early-post-selection copy (a rejected shot stops at its first failed check). Throws
// std::invalid_argument for a site or channel out of range, a site listed twice in one set, or zero shots
// when some set must be sampled.
std::vector<FaultSetResult> evaluate_fault_sets(const CompiledModule &program,
                                                const std::vector<std::vector<Fault>> &sets, uint32_t shots,
                                                std::optional<uint64_t> seed,
                                                uint32_t max_exact_measurements = kMaxExactMeasurements);

}  // namespace quarvo
