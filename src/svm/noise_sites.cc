#include "svm/noise_sites.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "bytecode/compiled_module.h"
#include "svm/state.h"

namespace quarvo {

namespace {

// The first site whose cumulative hazard exceeds `target`, or the number of sites when none does.
uint32_t first_site_beyond(const std::vector<double> &hazards, double target) {
    return static_cast<uint32_t>(std::upper_bound(hazards.begin(), hazards.end(), target) - hazards.begin());
}

}  // namespace

void draw_first_noise_site(const CompiledModule &program, SchrodingerState &state) {
    const std::vector<double> &hazards = program.constant_pool.noise_hazards;
    if (hazards.empty()) {
        state.next_noise_site = kNoNoiseSite;
        return;
    }
    const double e = -std::log(1.0 - state.rng.uniform());  // exponential with mean 1; 1 - u is exact
    state.next_noise_site = first_site_beyond(hazards, e);
}

void advance_noise_site(const CompiledModule &program, SchrodingerState &state, uint32_t site) {
    if (state.forced_fault_mode) {
        const bool more = state.forced_noise_cursor < state.forced_noise_sites.size();
        state.next_noise_site = more ? state.forced_noise_sites[state.forced_noise_cursor++] : kNoNoiseSite;
        return;
    }
    const std::vector<double> &hazards = program.constant_pool.noise_hazards;
    if (hazards.empty() || static_cast<uint64_t>(site) + 1 >= hazards.size()) {
        state.next_noise_site = kNoNoiseSite;
        return;
    }
    // Geometric skipping: one draw gives the gap to the next faulty site.
    state.next_noise_site = first_site_beyond(hazards, hazards[site] - std::log(1.0 - state.rng.uniform()));
}

}  // namespace quarvo
