#pragma once

// k-fault importance sampling: every shot applies exactly k faults, drawn from the exact distribution of
// which independent fault sites fire given that exactly k of them do (the conditional Poisson-binomial
// distribution). Fault sites are the program's quantum noise sites (indices 0 .. Q-1, constant-pool
// order) followed by its readout-noise entries (indices Q .. N-1). Callers combine strata with the
// weights P(K = k), computed from `noise_site_probabilities`.

#include <cstdint>
#include <optional>
#include <vector>

#include "sampling/sample.h"
#include "sampling/shot_loop.h"  // MakeShotFaults

namespace quarvo {

struct CompiledModule;
struct SchrodingerState;

// Per fault site: a noise site's summed channel probabilities, then each readout entry's flip probability.
std::vector<double> noise_site_probabilities(const CompiledModule &program);

// Rows of `sample` (record layouts, normalisation and options alike), each shot with exactly k faults: the
// first call of a fresh CompiledSampler (compiled_sampler.h), whose k-fault calls run one stream each.
SampleBatch sample_k(const CompiledModule &program, uint32_t shots, uint32_t k, std::optional<uint64_t> seed,
                     const SampleOptions &options = {});

// Counters and surviving rows of `sample_survivors`, each shot with exactly k faults.
SurvivorBatch sample_k_survivors(const CompiledModule &program, uint32_t shots, uint32_t k,
                                 std::optional<uint64_t> seed, bool keep_records, const SampleOptions &options = {});

// Throws std::invalid_argument when the stratum K = k is empty: more faults than sites, or too few sites
// that can fire, or too many that must.
void validate_k_stratum(const std::vector<double> &probabilities, uint32_t k);

// Odds p / (1 - p) per site (clamped), rescaled to mean 1 when their sum is positive.
std::vector<double> odds_weights(const std::vector<double> &probabilities);

// (N + 1) x (k + 1) row-major: entry [i][j] is the elementary symmetric sum of order j of w[i .. N-1].
std::vector<double> build_symmetric_sum_table(const std::vector<double> &w, uint32_t k);

// Everything a shot's fault draw needs; built once per sampler call.
struct FaultDrawTables {
    uint32_t k = 0;
    uint32_t num_quantum_sites = 0;   // Q: fault sites below Q are noise sites, the rest readout entries
    uint64_t num_sites = 0;           // N
    bool use_permutation = false;     // all probabilities equal: a uniform k-subset
    std::vector<uint32_t> permutation;  // permutation path: site indices, shuffled in place by every shot
    std::vector<double> weights;        // weighted path: odds weights w
    std::vector<double> table;          // weighted path: symmetric sums E, row stride k + 1
    // The weighted path keeps ln E and ln w instead (ln w from the probabilities, so a subnormal one keeps
    // its site) when E leaves the normal double range (very many sites, strongly unequal probabilities,
    // or an odds weight that underflows); the drawn distribution is the same.
    bool log_domain = false;
};

// Validates the stratum, then picks the path and builds its tables.
FaultDrawTables build_fault_draw_tables(const std::vector<double> &probabilities, uint32_t num_quantum_sites,
                                        uint32_t k);

// Writes the next shot's forced faults into `state` (lists, cursors, forced mode, next_noise_site).
void draw_forced_faults(SchrodingerState &state, FaultDrawTables &tables);

// Exactly k forced faults per shot: the maker validates the stratum and builds `tables` when the call
// starts; the shots then shuffle or walk them, so they run as one stream.
MakeShotFaults forced_faults(const CompiledModule &program, uint32_t k, FaultDrawTables &tables);

}  // namespace quarvo
