#include "sampling/noiseless_prefix.h"

#include <algorithm>
#include <cstring>

#include "bytecode/compiled_module.h"
#include "sampling/program_state.h"
#include "svm/dispatch.h"
#include "svm/exec_context.h"
#include "svm/noise_sites.h"
#include "svm/parallel_for.h"
#include "svm/state.h"

namespace quarvo {

namespace {

// Where checkpoints may go: the first instruction of every run of noise instructions, with the first site
// of that run. Empty when the sites are not in instruction order. `sites_end` becomes one past the last
// site any instruction holds.
bool find_candidates(const CompiledModule &program, std::vector<PrefixCheckpoint> &out, uint32_t &sites_end) {
    const Bytecode &code = program.bytecode;
    uint64_t end = 0;
    for (size_t pc = 0; pc < code.size(); ++pc) {
        const Instruction &ins = code[pc];
        if (!is_noise_opcode(ins.opcode)) {
            continue;
        }
        const bool single = ins.op() == Opcode::OP_NOISE;
        const uint64_t first = single ? ins.noise_site_idx : ins.start_site;
        const uint64_t last = single ? first + 1 : first + ins.count;
        if (first < end) {
            return false;
        }
        if (pc == 0 || !is_noise_opcode(code[pc - 1].opcode)) {
            PrefixCheckpoint c;
            c.pc = pc;
            c.first_site = static_cast<uint32_t>(first);
            out.push_back(std::move(c));
        }
        end = std::max(end, last);
    }
    if (end >= kNoNoiseSite) {
        return false;
    }
    sites_end = static_cast<uint32_t>(end);
    return true;
}

void take_snapshot(const SchrodingerState &state, PrefixCheckpoint &c) {
    c.active_k = state.active_k;
    c.discarded = state.discarded;
    c.gamma = state.gamma;
    c.frame_x = state.frame_x;
    c.frame_z = state.frame_z;
    c.amplitudes.assign(state.amplitudes, state.amplitudes + (uint64_t{1} << state.active_k));
    c.meas_record = state.meas_record;
    c.det_record = state.det_record;
    c.obs_record = state.obs_record;
    c.exp_vals = state.exp_vals;
}

void restore_snapshot(const PrefixCheckpoint &c, SchrodingerState &state) {
    state.active_k = c.active_k;
    state.discarded = c.discarded;
    state.gamma = c.gamma;
    std::copy(c.frame_x.begin(), c.frame_x.end(), state.frame_x.begin());
    std::copy(c.frame_z.begin(), c.frame_z.end(), state.frame_z.begin());
    std::memcpy(static_cast<void *>(state.amplitudes), c.amplitudes.data(),
                c.amplitudes.size() * sizeof(std::complex<double>));
    std::copy(c.meas_record.begin(), c.meas_record.end(), state.meas_record.begin());
    std::copy(c.det_record.begin(), c.det_record.end(), state.det_record.begin());
    std::copy(c.obs_record.begin(), c.obs_record.end(), state.obs_record.begin());
    std::copy(c.exp_vals.begin(), c.exp_vals.end(), state.exp_vals.begin());
}

bool same_generator(const Xoshiro256PlusPlus &a, const Xoshiro256PlusPlus &b) {
    return a.s0 == b.s0 && a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3;
}

uint64_t snapshot_bytes(const SchrodingerState &state) {
    return (uint64_t{16} << state.active_k) + 16 * state.frame_x.size() + state.meas_record.size() +
           state.det_record.size() + state.obs_record.size() + 8 * state.exp_vals.size() + sizeof(PrefixCheckpoint);
}

// Runs the noiseless program from the start through the candidates in order, calling at(i, state) just
// before candidate i. Stops early after a failed post-selection; returns the index of the first candidate
// not reached (the run ended before it), and whether the run drew nothing from the generator.
template <typename At>
bool noiseless_walk(const CompiledModule &program, const std::vector<NoiseRunEnd> &runs,
                    const std::vector<PrefixCheckpoint> &candidates, SchrodingerState &state, size_t &reached,
                    const At &at) {
    state.next_noise_site = kNoNoiseSite;
    const Xoshiro256PlusPlus before = state.rng;
    uint64_t pc = 0;
    reached = 0;
    for (; reached < candidates.size(); ++reached) {
        execute_span(program, state, RunSpan{pc, candidates[reached].pc, runs.data()});
        if (state.discarded) {
            break;
        }
        pc = candidates[reached].pc;
        at(reached, state);
    }
    if (!state.discarded) {
        execute_span(program, state, RunSpan{pc, UINT64_MAX, runs.data()});
    }
    return same_generator(before, state.rng);
}

}  // namespace

std::unique_ptr<NoiselessPrefix> build_noiseless_prefix(const CompiledModule &program,
                                                        const std::vector<NoiseRunEnd> &noise_runs) {
    if (program.peak_rank >= kParallelMinRank) {
        return nullptr;
    }
    std::vector<PrefixCheckpoint> candidates;
    uint32_t sites_end = 0;
    if (!find_candidates(program, candidates, sites_end)) {
        return nullptr;
    }
    // First walk: is the run deterministic, and what does each snapshot cost?
    std::vector<uint64_t> cost(candidates.size(), 0);
    size_t reached = 0;
    {
        SchrodingerState state = state_for_program(program, uint64_t{0});
        check_state_fits(program, state);
        const bool quiet = noiseless_walk(program, noise_runs, candidates, state, reached,
                                          [&](size_t i, const SchrodingerState &s) { cost[i] = snapshot_bytes(s); });
        if (!quiet) {
            return nullptr;
        }
    }
    uint64_t total = 0;
    for (size_t i = 0; i < reached; ++i) {
        total += cost[i];
    }
    const uint64_t stride = std::max<uint64_t>(1, (total + kPrefixBudgetBytes - 1) / kPrefixBudgetBytes);

    // Second walk: snapshots at every stride-th candidate reached, then the finished run.
    auto prefix = std::make_unique<NoiselessPrefix>();
    SchrodingerState state = state_for_program(program, uint64_t{0});
    noiseless_walk(program, noise_runs, candidates, state, reached, [&](size_t i, const SchrodingerState &s) {
        if (i % stride == 0) {
            PrefixCheckpoint c;
            c.pc = candidates[i].pc;
            c.first_site = candidates[i].first_site;
            take_snapshot(s, c);
            prefix->checkpoints.push_back(std::move(c));
        }
    });
    // A run that failed a post-selection before candidate `reached` ends there for every shot whose first
    // fault comes later.
    PrefixCheckpoint last;
    last.finished = true;
    last.pc = program.bytecode.size();
    last.first_site = reached < candidates.size() ? candidates[reached].first_site : sites_end;
    take_snapshot(state, last);
    prefix->checkpoints.push_back(std::move(last));
    return prefix;
}

void NoiselessPrefix::run_shot(const CompiledModule &program, const NoiseRunEnd *noise_runs,
                               SchrodingerState &state) const {
    const uint32_t site = state.next_noise_site;
    auto after = std::upper_bound(checkpoints.begin(), checkpoints.end(), site,
                                  [](uint32_t s, const PrefixCheckpoint &c) { return s < c.first_site; });
    if (after == checkpoints.begin()) {
        execute_span(program, state, RunSpan{0, UINT64_MAX, noise_runs});
        return;
    }
    const PrefixCheckpoint &c = *(after - 1);
    restore_snapshot(c, state);
    if (!c.finished) {
        execute_span(program, state, RunSpan{c.pc, UINT64_MAX, noise_runs});
    }
}

}  // namespace quarvo
