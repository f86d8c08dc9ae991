#pragma once

// Where noise strikes in a shot: the VM holds the next faulty noise site in state.next_noise_site, and
// these two functions are the only places that set it. Sites are spaced by geometric skipping over the
// program's cumulative hazards (constant_pool.noise_hazards): one exponential draw per faulty site. In
// k-fault mode the faulty sites come from state.forced_noise_sites instead (no draws); the sampler sets
// the first one there.

#include <cstdint>

namespace quarvo {

struct CompiledModule;
struct SchrodingerState;

// state.next_noise_site when no further site faults in this shot (above every site index).
inline constexpr uint32_t kNoNoiseSite = 0xFFFFFFFFu;

// Sets state.next_noise_site to the first site that faults in the coming shot, with one generator draw
// (kNoNoiseSite, without a draw, when the program has no noise sites).
void draw_first_noise_site(const CompiledModule &program, SchrodingerState &state);

// After site `site` fired: moves state.next_noise_site to the next faulty site: the next entry of the
// forced list in k-fault mode, else one gap draw; kNoNoiseSite (without a draw) when there is none.
void advance_noise_site(const CompiledModule &program, SchrodingerState &state, uint32_t site);

}  // namespace quarvo
