/*
 * Evaluates fault sets on a compiled program: each set forces one chosen outcome at each listed
 * fault site, and the result is the probability that a shot is accepted and that an accepted shot
 * flips some observable. sort_faults checks a set and splits it into quantum sites and readout
 * entries. ForcedChannels rewrites the quantum sites' channel lists for the lifetime of one set,
 * and prepare_forced_shot switches the state to forced-fault mode before each run. Programs with
 * few measurement slots are summed exactly over every record; others are sampled.
 */
#include "sampling/fault_sets.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "bytecode/compiled_module.h"
#include "hir/hir_module.h"
#include "sampling/early_postselection.h"
#include "sampling/program_state.h"
#include "sampling/record_probabilities.h"  // forced_copy
#include "sampling/shot_loop.h"              // normalised_observable
#include "svm/dispatch.h"
#include "svm/noise_sites.h"  // kNoNoiseSite
#include "svm/state.h"

namespace quarvo {

// Sites below q index noise_sites, and sites from q up to n index readout_noise shifted down by q.
// For example, with 3 noise sites and 2 readout sites, site 4 becomes readout entry 1 and must use
// outcome 0, while site 5 throws.
SortedFaults sort_faults(const ConstantPool &pool, const std::vector<Fault> &set, size_t set_index) {
    const uint64_t q = pool.noise_sites.size();
    const uint64_t n = q + pool.readout_noise.size();
    SortedFaults out;
    for (const Fault &f : set) {
        const std::string where = "fault set " + std::to_string(set_index) + ": ";
        if (f.site >= n) {
            throw std::invalid_argument(where + "noise site " + std::to_string(f.site) + " is out of range (the "
                                        "program has " + std::to_string(n) + " fault sites)");
        }
        if (f.site < q) {
            if (f.channel >= pool.noise_sites[f.site].channels.size()) {
                throw std::invalid_argument(where + "noise site " + std::to_string(f.site) + " has " +
                                            std::to_string(pool.noise_sites[f.site].channels.size()) +
                                            " outcomes; outcome " + std::to_string(f.channel) + " is out of range");
            }
            out.quantum.push_back(f);
        } else {
            if (f.channel != 0) {
                throw std::invalid_argument(where + "readout-noise site " + std::to_string(f.site) +
                                            " has one outcome (the flip); outcome " + std::to_string(f.channel) +
                                            " is out of range");
            }
            out.readout.push_back(static_cast<uint32_t>(f.site - q));
        }
    }
    // Sorting by site puts repeats next to each other for adjacent_find and gives the ascending
    // order in which prepare_forced_shot hands the sites to the state.
    std::sort(out.quantum.begin(), out.quantum.end(), [](const Fault &a, const Fault &b) { return a.site < b.site; });
    std::sort(out.readout.begin(), out.readout.end());
    // Only sites are compared, so two different outcomes at one site also count as a repeat.
    const bool repeated =
        std::adjacent_find(out.quantum.begin(), out.quantum.end(),
                           [](const Fault &a, const Fault &b) { return a.site == b.site; }) != out.quantum.end() ||
        std::adjacent_find(out.readout.begin(), out.readout.end()) != out.readout.end();
    if (repeated) {
        throw std::invalid_argument("fault set " + std::to_string(set_index) +
                                    ": a noise site is listed twice (a site applies at most one outcome)");
    }
    return out;
}

// Saves each listed site's full channel list, then replaces it with a single channel: the chosen
// outcome's mask with probability 1.0. The faults must already have passed sort_faults, because
// channels[f.channel] is indexed as given. pool_ is a reference, so the pool must outlive this
// object.
ForcedChannels::ForcedChannels(ConstantPool &pool, const std::vector<Fault> &faults) : pool_(pool) {
    saved_.reserve(faults.size());
    for (const Fault &f : faults) {
        std::vector<NoiseChannel> &channels = pool_.noise_sites[f.site].channels;
        saved_.push_back({f.site, channels});
        // The chosen channel is copied out first, because assign overwrites the element it came
        // from.
        const NoiseChannel chosen{channels[f.channel].channel_mask_idx, 1.0};
        channels.assign(1, chosen);
    }
}

// Moves the saved lists back so the pool matches its state before the constructor; the sites in
// one sorted set are distinct, so the restore order does not matter.
ForcedChannels::~ForcedChannels() {
    for (auto &[site, channels] : saved_) {
        pool_.noise_sites[site].channels = std::move(channels);
    }
}

// Prepares a reset state for one shot of the set in k-fault mode: only the listed sites fire.
void prepare_forced_shot(SchrodingerState &state, const SortedFaults &faults) {
    state.reset();
    state.forced_noise_sites.clear();
    for (const Fault &f : faults.quantum) {
        state.forced_noise_sites.push_back(f.site);
    }
    state.forced_readout_entries = faults.readout;
    state.forced_fault_mode = true;
    state.forced_readout_cursor = 0;
    // next_noise_site is the first site to fire, and the cursor points just past it. With no
    // quantum faults the value is kNoNoiseSite, so only readout entries apply.
    if (state.forced_noise_sites.empty()) {
        state.next_noise_site = kNoNoiseSite;
        state.forced_noise_cursor = 0;
    } else {
        state.next_noise_site = state.forced_noise_sites[0];
        state.forced_noise_cursor = 1;
    }
}

namespace {

// Any nonzero normalised observable counts, so a shot that flips two observables is one logical
// error.
bool any_observable_flipped(const CompiledModule &program, const SchrodingerState &state) {
    for (uint32_t j = 0; j < program.num_observables; ++j) {
        if (normalised_observable(program, state, j) != 0) {
            return true;
        }
    }
    return false;
}

// Tries all 2^m records, with m = total_meas_slots, forcing each as the measurement outcomes.
// Summing exp(log_prob) over records that are possible and accepted gives both probabilities
// exactly. For example, m = 3 means 8 runs, and r = 5 forces record 1,0,1.
FaultSetResult exact_result(const CompiledModule &work, SchrodingerState &state, const SortedFaults &faults) {
    const uint32_t m = work.total_meas_slots;
    std::vector<uint8_t> record(m);
    FaultSetResult out;
    out.exact = true;
    for (uint64_t r = 0; r < (uint64_t{1} << m); ++r) {
        for (uint32_t i = 0; i < m; ++i) {
            record[i] = static_cast<uint8_t>((r >> i) & 1);
        }
        prepare_forced_shot(state, faults);
        state.forced_outcomes = record;
        execute(work, state);
        // A discarded shot stops at its check, so its probability covers only a prefix of the record:
        // only accepted shots, which ran to the end, are counted.
        if (!state.forced_possible || state.discarded) {
            continue;
        }
        const double p = std::exp(state.log_prob);
        out.acceptance += p;
        if (any_observable_flipped(work, state)) {
            out.logical_error += p;
        }
    }
    return out;
}

// Both rates divide by all shots rather than by accepted shots, so logical_error is the joint
// probability of acceptance and a flip, as in exact_result. For example, 1000 shots with 900
// accepted and 9 failing give 0.9 and 0.009, and an acceptance stderr of sqrt(0.9*0.1/1000), about
// 0.0095.
FaultSetResult sampled_result(const CompiledModule &work, SchrodingerState &state, const SortedFaults &faults,
                              uint32_t shots) {
    uint64_t accepted = 0;
    uint64_t failed = 0;
    for (uint32_t s = 0; s < shots; ++s) {
        prepare_forced_shot(state, faults);
        execute(work, state);
        if (state.discarded) {
            continue;
        }
        ++accepted;
        failed += any_observable_flipped(work, state) ? 1 : 0;
    }
    FaultSetResult out;
    const double n = shots;
    out.acceptance = static_cast<double>(accepted) / n;
    out.logical_error = static_cast<double>(failed) / n;
    out.acceptance_stderr = std::sqrt(out.acceptance * (1 - out.acceptance) / n);
    out.logical_error_stderr = std::sqrt(out.logical_error * (1 - out.logical_error) / n);
    return out;
}

}  // namespace

// Every set is checked before any run, so one bad set throws with its index and returns no
// results; otherwise the results follow the order of sets.
std::vector<FaultSetResult> evaluate_fault_sets(const CompiledModule &program,
                                                const std::vector<std::vector<Fault>> &sets, uint32_t shots,
                                                std::optional<uint64_t> seed, uint32_t max_exact_measurements) {
    std::vector<SortedFaults> sorted;
    sorted.reserve(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        sorted.push_back(sort_faults(program.constant_pool, sets[i], i));
    }
    // Every slot is forced, the hidden (reset) ones included, so 2^total_meas_slots records cover all branches.
    const bool exact = program.total_meas_slots <= std::min(max_exact_measurements, kMaxExactMeasurements);
    // Sampling needs shots, but with no sets nothing runs, so zero shots is allowed in that case.
    if (!exact && shots == 0 && !sets.empty()) {
        throw std::invalid_argument("evaluate_fault_set() must sample this program: shots must be positive");
    }
    // One working copy for all sets; only the faulty sites' channel lists change, set by set.
    // Sampled sets run the early-post-selection copy: a rejected shot stops at its first failed check.
    CompiledModule work = exact ? forced_copy(program) : with_early_postselection(program).value_or(program);
    // One state and one generator serve all sets in order, so seeded sampled results depend on the
    // order of sets.
    SchrodingerState state = state_for_program(work, seed);
    std::vector<FaultSetResult> out;
    out.reserve(sets.size());
    for (const SortedFaults &faults : sorted) {
        // Lives for one iteration; its destructor restores this set's sites before the next set
        // forces its own.
        const ForcedChannels forced(work.constant_pool, faults.quantum);
        out.push_back(exact ? exact_result(work, state, faults) : sampled_result(work, state, faults, shots));
    }
    return out;
}

}  // namespace quarvo
