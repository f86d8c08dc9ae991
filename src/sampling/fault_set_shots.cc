/*
 * Runs each fault set for a fixed number of shots and keeps the detector and normalised observable
 * bits of every accepted shot. All sets are checked and split by sort_faults before any shot runs,
 * so a bad set throws with no output. One working module and one state then serve the sets in
 * turn.
 */
#include "sampling/fault_set_shots.h"

#include "bytecode/compiled_module.h"
#include "hir/hir_module.h"
#include "sampling/early_postselection.h"
#include "sampling/program_state.h"
#include "sampling/shot_loop.h"  // normalised_observable
#include "svm/dispatch.h"
#include "svm/state.h"

namespace quarvo {

std::vector<FaultSetShots> sample_fault_set_shots(const CompiledModule &program,
                                                  const std::vector<std::vector<Fault>> &sets, uint32_t shots,
                                                  std::optional<uint64_t> seed) {
    std::vector<SortedFaults> sorted;
    sorted.reserve(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) sorted.push_back(sort_faults(program.constant_pool, sets[i], i));
    CompiledModule work = with_early_postselection(program).value_or(program);  // rejected shots stop early
    SchrodingerState state = state_for_program(work, seed);
    std::vector<FaultSetShots> out(sets.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        // Narrows each listed site to its chosen outcome for this set only; its destructor
        // restores the lists at the end of the iteration, before the next set is forced.
        const ForcedChannels forced(work.constant_pool, sorted[i].quantum);
        FaultSetShots &res = out[i];
        res.shots = shots;
        for (uint32_t s = 0; s < shots; ++s) {
            prepare_forced_shot(state, sorted[i]);
            execute(work, state);
            // A rejected shot adds no rows, so the row count of both arrays is accepted, not
            // shots.
            if (state.discarded) continue;
            ++res.accepted;
            for (uint32_t d = 0; d < work.num_detectors; ++d) res.detectors.push_back(state.det_record[d]);
            for (uint32_t j = 0; j < work.num_observables; ++j) {
                res.observables.push_back(normalised_observable(work, state, j));
            }
        }
    }
    return out;
}

}  // namespace quarvo
