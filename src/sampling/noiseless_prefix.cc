#include "sampling/noiseless_prefix.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "bytecode/compiled_module.h"
#include "hir/hir_module.h"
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

// How far the noiseless run could be shared: snapshots are valid at the first `reached` candidates, and
// `finished` says the run ended (at the end of the program or at a failed post-selection) without a draw
// that matters.
struct Walk {
    size_t reached = 0;
    bool finished = false;
};

// The record slot a drawing instruction decides, or none for an instruction that cannot draw.
std::optional<uint32_t> drawn_slot(const CompiledModule &program, const Instruction &ins) {
    switch (ins.op()) {
        case Opcode::OP_MEAS_DORMANT_RANDOM:
        case Opcode::OP_MEAS_ACTIVE_DIAGONAL:
        case Opcode::OP_MEAS_ACTIVE_INTERFERE:
        case Opcode::OP_SWAP_MEAS_INTERFERE: return ins.classical_idx;
        case Opcode::OP_READOUT_NOISE: return program.constant_pool.readout_noise[ins.readout_noise_idx].meas_idx;
        default: return std::nullopt;
    }
}

// Per record slot: the last instruction that reads it (0 when none does).
std::vector<uint64_t> last_reads(const CompiledModule &program) {
    const ConstantPool &pool = program.constant_pool;
    std::vector<uint64_t> last(program.total_meas_slots, 0);
    auto read = [&](uint32_t slot, uint64_t pc) {
        if (slot < last.size()) last[slot] = pc;
    };
    for (uint64_t pc = 0; pc < program.bytecode.size(); ++pc) {
        const Instruction &ins = program.bytecode[pc];
        switch (ins.op()) {
            case Opcode::OP_APPLY_PAULI: read(ins.condition_idx, pc); break;
            case Opcode::OP_DETECTOR:
            case Opcode::OP_POSTSELECT:
                for (uint32_t slot : pool.detector_targets[ins.target_list_index]) read(slot, pc);
                break;
            case Opcode::OP_OBSERVABLE:
                for (uint32_t slot : pool.observable_targets[ins.target_list_index]) read(slot, pc);
                break;
            default: break;
        }
    }
    return last;
}

// Equal states apart from record slot `slot`.
bool same_but_slot(const SchrodingerState &a, const SchrodingerState &b, uint32_t slot) {
    if (a.active_k != b.active_k || a.discarded != b.discarded || a.gamma != b.gamma || a.frame_x != b.frame_x ||
        a.frame_z != b.frame_z || a.det_record != b.det_record || a.obs_record != b.obs_record ||
        a.exp_vals != b.exp_vals) {
        return false;
    }
    for (size_t i = 0; i < a.meas_record.size(); ++i) {
        if (i != slot && a.meas_record[i] != b.meas_record[i]) return false;
    }
    return std::memcmp(static_cast<const void *>(a.amplitudes), static_cast<const void *>(b.amplitudes),
                       uint64_t{16} << a.active_k) == 0;
}

// Instructions after a draw within which both outcomes must have led to the same state.
constexpr uint64_t kMergeWindow = 8;

// The noiseless run, one instruction at a time. A draw whose outcome changes nothing a shot can observe (a
// hidden record, such as the measurement of a reset, that nothing reads once both outcomes have led to
// the same state) is stepped over and counted: a shot that skips it advances its generator by one step.
// The walk stops at the first other draw.
class NoiselessWalk {
   public:
    NoiselessWalk(const CompiledModule &program, const std::vector<NoiseRunEnd> &runs)
        : program_(program),
          runs_(runs),
          last_read_(last_reads(program)),
          state_(state_for_program(program, uint64_t{0})),
          other_(state_for_program(program, uint64_t{0})) {
        check_state_fits(program, state_);
        state_.next_noise_site = kNoNoiseSite;
    }

    // Runs from the start through the candidates, calling at(i, state, draws) just before candidate i.
    template <typename At>
    Walk run(const std::vector<PrefixCheckpoint> &candidates, const At &at) {
        Walk walk;
        const uint64_t n = program_.bytecode.size();
        uint64_t pc = 0;
        while (pc < n) {
            if (walk.reached < candidates.size() && candidates[walk.reached].pc == pc) {
                at(walk.reached, static_cast<const SchrodingerState &>(state_), draws_);
                ++walk.reached;
            }
            const std::optional<uint32_t> slot = drawn_slot(program_, program_.bytecode[pc]);
            if (slot.has_value()) {
                take_snapshot(state_, before_);
            }
            const Xoshiro256PlusPlus generator = state_.rng;
            step(state_, pc);
            if (!same_generator(generator, state_.rng)) {
                const uint64_t merged = slot.has_value() ? merge_outcomes(pc, *slot, candidates, walk.reached) : 0;
                if (merged == 0) {
                    return walk;
                }
                ++draws_;
                pc = merged;
                continue;
            }
            if (state_.discarded) {
                walk.finished = true;
                return walk;
            }
            ++pc;
        }
        walk.finished = true;
        return walk;
    }

    const SchrodingerState &state() const { return state_; }
    uint32_t draws() const { return draws_; }

   private:
    void step(SchrodingerState &state, uint64_t pc) {
        execute_span(program_, state, RunSpan{pc, pc + 1, runs_.data()});
    }

    // state_ holds one outcome of the draw at `pc`; finds the other (from the snapshot before it, with
    // other generators) and runs both on until they agree apart from `slot`, which nothing reads from then
    // on, before the next candidate and without another draw. Returns the pc both have reached, or 0 when
    // they do not merge.
    uint64_t merge_outcomes(uint64_t pc, uint32_t slot, const std::vector<PrefixCheckpoint> &candidates,
                            size_t next_candidate) {
        if (slot < program_.num_measurements) {
            return 0;  // a visible record: every outcome shows
        }
        const uint8_t seen = state_.meas_record[slot];
        bool found = false;
        for (uint64_t seed = 1; seed <= 64 && !found; ++seed) {
            restore_snapshot(before_, other_);
            other_.rng.seed_from(seed);
            other_.next_noise_site = kNoNoiseSite;
            step(other_, pc);
            found = other_.meas_record[slot] != seen && !other_.discarded;
        }
        if (!found) {
            return 0;
        }
        const uint64_t limit = std::min<uint64_t>(program_.bytecode.size(), pc + 1 + kMergeWindow);
        for (uint64_t at = pc + 1; at <= limit; ++at) {
            if (same_but_slot(state_, other_, slot) && last_read_[slot] < at) {
                return at;
            }
            const bool candidate_here = next_candidate < candidates.size() && candidates[next_candidate].pc == at;
            if (at == limit || candidate_here || state_.discarded || other_.discarded) {
                return 0;
            }
            const Xoshiro256PlusPlus a = state_.rng, b = other_.rng;
            step(state_, at);
            step(other_, at);
            if (!same_generator(a, state_.rng) || !same_generator(b, other_.rng)) {
                return 0;
            }
        }
        return 0;
    }

    const CompiledModule &program_;
    const std::vector<NoiseRunEnd> &runs_;
    std::vector<uint64_t> last_read_;
    SchrodingerState state_;
    SchrodingerState other_;
    PrefixCheckpoint before_;
    uint32_t draws_ = 0;
};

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
    // First walk: how far is the run shared, and what does each snapshot cost?
    std::vector<uint64_t> cost(candidates.size(), 0);
    const Walk walk = NoiselessWalk(program, noise_runs).run(candidates, [&](size_t i, const SchrodingerState &s, uint32_t) {
        cost[i] = snapshot_bytes(s);
    });
    if (walk.reached == 0 && !walk.finished) {
        return nullptr;
    }
    uint64_t total = 0;
    for (size_t i = 0; i < walk.reached; ++i) {
        total += cost[i];
    }
    const uint64_t stride = std::max<uint64_t>(1, (total + kPrefixBudgetBytes - 1) / kPrefixBudgetBytes);

    // Second walk: snapshots at every stride-th valid candidate and the last valid one (where the shots
    // whose first fault lies after the run's first draw that matters start), then the finished run.
    auto prefix = std::make_unique<NoiselessPrefix>();
    NoiselessWalk second(program, noise_runs);
    second.run(candidates, [&](size_t i, const SchrodingerState &s, uint32_t draws) {
        if (i < walk.reached && (i % stride == 0 || i + 1 == walk.reached)) {
            PrefixCheckpoint c;
            c.pc = candidates[i].pc;
            c.first_site = candidates[i].first_site;
            c.draws = draws;
            take_snapshot(s, c);
            prefix->checkpoints.push_back(std::move(c));
        }
    });
    if (walk.finished) {
        // A run that failed a post-selection before candidate `reached` ends there for every shot whose
        // first fault comes later.
        PrefixCheckpoint last;
        last.finished = true;
        last.pc = program.bytecode.size();
        last.first_site = walk.reached < candidates.size() ? candidates[walk.reached].first_site : sites_end;
        last.draws = second.draws();
        take_snapshot(second.state(), last);
        prefix->checkpoints.push_back(std::move(last));
    }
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
    for (uint32_t i = 0; i < c.draws; ++i) {
        state.rng.next();  // the skipped part's draws, whose outcomes change nothing observable
    }
    if (!c.finished) {
        execute_span(program, state, RunSpan{c.pc, UINT64_MAX, noise_runs});
    }
}

}  // namespace quarvo
