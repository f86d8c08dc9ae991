#include "sampling/noiseless_run_tree_builder.h"

#include <algorithm>
#include <optional>
#include <queue>

#include "bytecode/compiled_module.h"
#include "bytecode/instruction_operands.h"
#include "hir/hir_module.h"
#include "sampling/program_state.h"
#include "svm/dispatch.h"
#include "svm/exec_context.h"
#include "svm/noise_sites.h"
#include "svm/parallel_for.h"
#include "svm/state.h"

namespace quarvo {

namespace {

// Where snapshots may go: the first instruction of every run of noise instructions, with the first site
// of that run. Empty when the sites are not in instruction order. `sites_end` becomes one past the last
// site any instruction holds.
bool find_candidates(const CompiledModule &program, std::vector<RunSnapshot> &out, uint32_t &sites_end) {
    const Bytecode &code = program.bytecode;
    uint64_t end = 0;
    for (size_t pc = 0; pc < code.size(); ++pc) {
        const Instruction &ins = code[pc];
        if (!is_noise_opcode(ins.opcode)) {
            continue;
        }
        const NoiseSiteRange sites = noise_site_range(ins);
        const uint64_t first = sites.first;
        const uint64_t last = sites.end;
        if (first < end) {
            return false;
        }
        if (pc == 0 || !is_noise_opcode(code[pc - 1].opcode)) {
            RunSnapshot c;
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

// Bytes a snapshot of `state` holds, its record included.
uint64_t bytes_to_snapshot(const SchrodingerState &state) { return snapshot_bytes(state) + sizeof(RunSnapshot); }

// Where a walk over one stretch stopped: `reached` is one past the last candidate it passed; `finished` says
// the run ended (at the end of the program or at a failed post-selection); `at_draw` that it stopped just
// before the draw at `draw_pc` deciding record slot `slot`. Neither: a draw it cannot replay.
struct Walk {
    size_t reached = 0;
    bool finished = false;
    bool at_draw = false;
    uint64_t draw_pc = 0;
    uint32_t slot = 0;
    RunSnapshot before_draw;  // the state before that draw (draws, hidden_draws and run_on set)
    // Snapshots at candidates from this pc on were taken on a path the walk has given up (a hidden draw
    // turned out to matter at cut_pc): they are dropped.
    uint64_t cut_pc = UINT64_MAX;
};

// How often each value of a drawn slot came in trials of the draw with fixed seeds (enough to find both
// values of a fair draw and rank the likelier one first), and the first seed that gave it.
struct DrawTrials {
    static constexpr uint32_t kTrials = 16;
    uint32_t count[2] = {0, 0};
    uint64_t seed[2] = {0, 0};
};

// The record slot a drawing instruction decides, or none for an instruction that cannot draw.
std::optional<uint32_t> drawn_slot(const CompiledModule &program, const Instruction &ins) {
    const Draws draws = opcode_info(ins.op()).draws;
    if (draws != Draws::OUTCOME && draws != Draws::READOUT_FLIP) {
        return std::nullopt;
    }
    return written_measurement_slot(program, ins);
}

// Per record slot: the last instruction that reads it (0 when none does).
std::vector<uint64_t> last_reads(const CompiledModule &program) {
    std::vector<uint64_t> last(program.total_meas_slots, 0);
    for (uint64_t pc = 0; pc < program.bytecode.size(); ++pc) {
        for (uint32_t slot : read_record_slots(program, program.bytecode[pc])) {
            if (slot < last.size()) last[slot] = pc;
        }
    }
    return last;
}

// The work of one instruction at rank k, in amplitude updates (each about a 16-byte copy): what the array
// instructions touch, and a dispatch, which costs about as much as 32 of them. A run of noise instructions
// with no fault in it is stepped over whole, so noise counts nothing.
constexpr uint64_t kDispatchWork = 32;
uint64_t instruction_work(const Instruction &ins, uint32_t k) {
    const OpcodeInfo &info = opcode_info(ins.op());
    if (info.draws == Draws::FAULT) {
        return 0;
    }
    return info.array != ArrayUse::NONE ? kDispatchWork + (uint64_t{1} << k) : kDispatchWork;
}

// What restoring a snapshot costs, in the same units: the bytes it copies, an amplitude per 16, and the
// call.
uint64_t restore_work(uint64_t snapshot_bytes) { return snapshot_bytes / 16 + 64; }

// Instructions after a draw within which both outcomes must have led to the same state.
constexpr uint64_t kMergeWindow = 8;

// An open hidden draw: a hidden record's draw that the walk took one way while following the other outcome
// in `alt`, for as long as the two runs differ only in frame bits of dormant axes and that record (the frame
// rules are linear, so several open draws combine by XOR), and until nothing reads the record any more.
// Snapshots taken meanwhile hold it as a HiddenDraw.
struct OpenHiddenDraw {
    uint64_t pc = 0;  // of the draw
    uint32_t ordinal = 0;
    uint32_t slot = 0;
    bool outcome = false;
    std::unique_ptr<SchrodingerState> alt;
    RunSnapshot before;  // the state before the draw, for a stop there
    size_t reached = 0;  // candidates passed before the draw
    bool alone = false;  // no other hidden draw was open at the draw
};

// At most this many hidden draws are open at once; another such draw stops the walk.
constexpr size_t kMaxOpenHiddenDraws = 24;

// The noiseless run, one instruction at a time. A draw whose outcome changes nothing a shot can observe (a
// hidden record, such as the measurement of a reset, that nothing reads once both outcomes have led to
// the same state) is stepped over and counted: a shot that skips it advances its generator by one step.
// When both outcomes of a hidden dormant measurement lead to the same state only much later (the HIR
// passes move a reset's measurement far from its correction), the draw stays open: its other outcome is
// run alongside, and snapshots meanwhile carry the frame bits by which it differs. A walk stops at the
// first other draw.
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

    // Puts the walk just after the draw at `pc`, from the state before it, with the outcome the generator
    // seeded by `seed` gives.
    void start_after_draw(const RunSnapshot &before, uint64_t pc, uint64_t seed) {
        before.state.restore(state_);
        state_.rng.seed_from(seed);
        state_.next_noise_site = kNoNoiseSite;
        step(state_, pc);
        draws_ = 0;
        work_ = 0;
        close_open_draws();
    }

    // Runs from `pc` through the candidates from `next_candidate` on, calling at(i) just before candidate
    // i (state(), draws(), work() and hidden_draws_now() describe the run there).
    template <typename At>
    Walk run(uint64_t pc, size_t next_candidate, const std::vector<RunSnapshot> &candidates, const At &at) {
        Walk walk;
        walk.reached = next_candidate;
        const uint64_t n = program_.bytecode.size();
        while (pc < n) {
            if (walk.reached < candidates.size() && candidates[walk.reached].pc == pc) {
                at(walk.reached);
                ++walk.reached;
            }
            const Instruction &ins = program_.bytecode[pc];
            const std::optional<uint32_t> slot = drawn_slot(program_, ins);
            if (slot.has_value()) {
                before_.take(state_);
            }
            const Xoshiro256PlusPlus generator = state_.rng;
            work_ += instruction_work(ins, state_.active_k);
            step(state_, pc);
            if (!step_open_draws(pc, generator, walk)) {
                return walk;
            }
            if (generator != state_.rng) {
                if (slot.has_value()) {
                    after_.take(state_);  // a failed merge leaves state_ further on
                }
                const uint64_t work_after = work_;
                const Xoshiro256PlusPlus after_rng = state_.rng;
                // (With hidden draws open, the merge would step state_ ahead of their runs: open another instead.)
                const uint64_t merged =
                    slot.has_value() && open_draws_.empty() ? merge_outcomes(pc, *slot, candidates, walk.reached) : 0;
                if (merged != 0) {
                    ++draws_;
                    pc = merged;
                    continue;
                }
                if (slot.has_value()) {
                    after_.restore(state_);
                    state_.rng = after_rng;
                    work_ = work_after;
                }
                if (slot.has_value() && follow_hidden_draw(pc, ins, *slot, walk.reached)) {
                    ++pc;
                    continue;
                }
                if (slot.has_value() && *slot < state_.meas_record.size() && open_draws_.empty()) {
                    walk.at_draw = true;
                    walk.draw_pc = pc;
                    walk.slot = *slot;
                    walk.before_draw.state = before_;
                    walk.before_draw.draws = draws_;
                    walk.before_draw.run_on = work_ <= restore_work(bytes_to_snapshot(state_));
                }
                return walk;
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

    // Tries the draw at `pc` from `before`, with the trial generators.
    DrawTrials try_draw(const RunSnapshot &before, uint64_t pc, uint32_t slot) {
        DrawTrials trials;
        for (uint64_t seed = 1; seed <= DrawTrials::kTrials; ++seed) {
            before.state.restore(other_);
            other_.rng.seed_from(seed);
            other_.next_noise_site = kNoNoiseSite;
            step(other_, pc);
            if (other_.discarded) {
                continue;
            }
            const int value = other_.meas_record[slot] & 1;
            if (trials.count[value]++ == 0) {
                trials.seed[value] = seed;
            }
        }
        return trials;
    }

    // Makes `stretch`'s draw replayable when its outcome is a monotone step in the one generator step it
    // takes: found by bisection over that step's top 53 bits, each tried from the state before the draw.
    void find_replay(RunStretch &stretch) {
        const RunSnapshot &before = stretch.before_draw;
        const uint32_t slot = stretch.drawn_slot;
        bool one_step = true;
        auto record_at = [&](uint64_t top) {
            before.state.restore(other_);
            other_.rng = Xoshiro256PlusPlus::with_next_top(top);
            Xoshiro256PlusPlus after = other_.rng;
            after.next();
            other_.next_noise_site = kNoNoiseSite;
            step(other_, before.pc);
            one_step = one_step && after == other_.rng && !other_.discarded;
            return other_.meas_record[slot];
        };
        constexpr uint64_t kTop = Xoshiro256PlusPlus::kTopRange;
        const uint8_t low = record_at(0), high = record_at(kTop - 1);
        uint64_t lo = 0, hi = kTop - 1;  // record_at(lo) == low, record_at(hi) == high
        if (low != high) {
            while (hi - lo > 1) {
                const uint64_t mid = lo + (hi - lo) / 2;
                (record_at(mid) == low ? lo : hi) = mid;
            }
        } else {
            hi = kTop;
        }
        // Spot checks that the outcome is a step.
        for (uint64_t probe : {lo / 2, lo, hi - (hi == kTop ? 1 : 0), hi + (kTop - std::min(hi, kTop)) / 2}) {
            if (probe < kTop && record_at(probe) != (probe >= hi ? high : low)) {
                one_step = false;
            }
        }
        stretch.replayable = one_step;
        stretch.threshold = hi;
        stretch.record_below = low;
        stretch.record_above = high;
    }

    const SchrodingerState &state() const { return state_; }
    uint32_t draws() const { return draws_; }
    // The work since the start of the stretch (instruction_work summed).
    uint64_t work() const { return work_; }

    // The hidden draws open at this point of the run, with the frame bits by which their other outcomes differ.
    std::vector<HiddenDraw> hidden_draws_now() const {
        std::vector<HiddenDraw> out;
        for (const auto &d : open_draws_) {
            HiddenDraw dd;
            dd.ordinal = d->ordinal;
            dd.slot = d->slot;
            dd.outcome = d->outcome;
            dd.frame_x.resize(state_.frame_x.size());
            dd.frame_z.resize(state_.frame_z.size());
            for (size_t w = 0; w < state_.frame_x.size(); ++w) {
                dd.frame_x[w] = state_.frame_x[w] ^ d->alt->frame_x[w];
                dd.frame_z[w] = state_.frame_z[w] ^ d->alt->frame_z[w];
            }
            out.push_back(std::move(dd));
        }
        return out;
    }

   private:
    void step(SchrodingerState &state, uint64_t pc) {
        execute_span(program_, state, RunSpan{pc, pc + 1, runs_.data()});
    }

    // The draw at `pc` (state_ holds one outcome, before_ the state before it) is a hidden dormant
    // measurement: follow its other outcome alongside. False when it cannot stay open.
    bool follow_hidden_draw(uint64_t pc, const Instruction &ins, uint32_t slot, size_t reached) {
        const OpcodeInfo &info = opcode_info(ins.op());  // a measurement outcome off the array
        if (info.draws != Draws::OUTCOME || info.array != ArrayUse::NONE || slot < program_.num_measurements ||
            open_draws_.size() >= kMaxOpenHiddenDraws) {
            return false;
        }
        auto d = std::make_unique<OpenHiddenDraw>();
        d->alt = take_spare();
        const uint8_t seen = state_.meas_record[slot];
        if (!run_other_outcome(pc, slot, *d->alt) || !differs_only_by_draw(*d->alt, slot, true)) {
            spares_.push_back(std::move(d->alt));
            return false;
        }
        d->pc = pc;
        d->ordinal = draws_++;
        d->slot = slot;
        d->outcome = (seen != 0) != ((ins.flags & FLAG_SIGN) != 0);
        d->before.state = before_;
        d->before.draws = d->ordinal;  // used only when alone: no other draw open
        d->before.run_on = work_ <= restore_work(bytes_to_snapshot(state_));
        d->reached = reached;
        d->alone = open_draws_.empty();
        open_draws_.push_back(std::move(d));
        return true;
    }

    // Steps every open draw's other run over instruction `pc` with the generator state_ had before it (so
    // they draw alike) and checks that each still differs only as an open draw may; drops those whose outcomes
    // have met again. False, with `walk` set to stop at the earliest draw that turned out to matter, when
    // one no longer does.
    bool step_open_draws(uint64_t pc, const Xoshiro256PlusPlus &generator, Walk &walk) {
        const bool array_work = instruction_work(program_.bytecode[pc], state_.active_k) > kDispatchWork;
        const OpenHiddenDraw *failed = nullptr;
        for (auto &d : open_draws_) {
            d->alt->rng = generator;
            step(*d->alt, pc);
            if (failed == nullptr && !differs_only_by_draw(*d->alt, d->slot, array_work)) {
                failed = d.get();
            }
        }
        if (failed != nullptr) {
            walk.reached = failed->reached;
            walk.cut_pc = failed->pc;
            if (failed->alone) {
                walk.at_draw = true;
                walk.draw_pc = failed->pc;
                walk.slot = failed->slot;
                walk.before_draw = failed->before;
            }
            close_open_draws();
            return false;
        }
        for (size_t i = 0; i < open_draws_.size();) {
            OpenHiddenDraw &d = *open_draws_[i];
            if (last_read_[d.slot] <= pc && equal_states(*d.alt, state_, {.except_slot = d.slot})) {
                spares_.push_back(std::move(d.alt));
                open_draws_.erase(open_draws_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        return true;
    }

    // `alt` differs from state_ only in record `slot` and in frame bits of dormant axes (amplitudes
    // compared when `amplitudes`).
    bool differs_only_by_draw(const SchrodingerState &alt, uint32_t slot, bool amplitudes) const {
        return equal_states(alt, state_, {.except_slot = slot, .dormant_frame = false, .amplitudes = amplitudes});
    }

    std::unique_ptr<SchrodingerState> take_spare() {
        if (spares_.empty()) {
            return std::make_unique<SchrodingerState>(state_for_program(program_, uint64_t{0}));
        }
        auto spare = std::move(spares_.back());
        spares_.pop_back();
        return spare;
    }

    void close_open_draws() {
        for (auto &d : open_draws_) {
            spares_.push_back(std::move(d->alt));
        }
        open_draws_.clear();
    }

    // state_ holds one outcome of the draw at `pc` (before_ the state before it): runs the draw into
    // `other` with other generators until record `slot` comes out the other way (and the run is kept).
    // False when 64 generators do not give it.
    bool run_other_outcome(uint64_t pc, uint32_t slot, SchrodingerState &other) {
        const uint8_t seen = state_.meas_record[slot];
        for (uint64_t seed = 1; seed <= 64; ++seed) {
            before_.restore(other);
            other.rng.seed_from(seed);
            other.next_noise_site = kNoNoiseSite;
            step(other, pc);
            if (other.meas_record[slot] != seen && !other.discarded) {
                return true;
            }
        }
        return false;
    }

    // state_ holds one outcome of the draw at `pc`; finds the other (from the snapshot before it, with
    // other generators) and runs both on until they agree apart from `slot`, which nothing reads from then
    // on, before the next candidate and without another draw. Returns the pc both have reached, or 0 when
    // they do not merge.
    uint64_t merge_outcomes(uint64_t pc, uint32_t slot, const std::vector<RunSnapshot> &candidates,
                            size_t next_candidate) {
        if (slot < program_.num_measurements) {
            return 0;  // a visible record: every outcome shows
        }
        if (!run_other_outcome(pc, slot, other_)) {
            return 0;
        }
        const uint64_t limit = std::min<uint64_t>(program_.bytecode.size(), pc + 1 + kMergeWindow);
        for (uint64_t at = pc + 1; at <= limit; ++at) {
            if (equal_states(state_, other_, {.except_slot = slot}) && last_read_[slot] < at) {
                return at;
            }
            const bool candidate_here = next_candidate < candidates.size() && candidates[next_candidate].pc == at;
            if (at == limit || candidate_here || state_.discarded || other_.discarded) {
                return 0;
            }
            const Xoshiro256PlusPlus a = state_.rng, b = other_.rng;
            work_ += instruction_work(program_.bytecode[at], state_.active_k);
            step(state_, at);
            step(other_, at);
            if (a != state_.rng || b != other_.rng) {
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
    StateSnapshot before_;
    StateSnapshot after_;
    uint32_t draws_ = 0;
    uint64_t work_ = 0;
    std::vector<std::unique_ptr<OpenHiddenDraw>> open_draws_;  // in increasing pc
    std::vector<std::unique_ptr<SchrodingerState>> spares_;
};

// Snapshots of one stretch, thinned evenly (every other one dropped, the spacing doubled) whenever they
// outgrow their allowance; at least one is kept.
class ThinnedSnapshots {
   public:
    explicit ThinnedSnapshots(uint64_t allowance) : allowance_(allowance) {}

    void offer(const RunSnapshot &candidate, const NoiselessWalk &walk) {
        if (seen_++ % stride_ != 0) {
            return;
        }
        RunSnapshot c;
        c.pc = candidate.pc;
        c.first_site = candidate.first_site;
        c.draws = walk.draws();
        c.state.take(walk.state());
        c.hidden_draws = walk.hidden_draws_now();
        c.run_on = walk.work() <= restore_work(bytes_to_snapshot(walk.state()));
        bytes_ += held_bytes(c);
        kept_.push_back(std::move(c));
        while (bytes_ > allowance_ && kept_.size() > 1) {
            std::vector<RunSnapshot> half;
            bytes_ = 0;
            for (size_t i = 0; i < kept_.size(); i += 2) {
                bytes_ += held_bytes(kept_[i]);
                half.push_back(std::move(kept_[i]));
            }
            kept_ = std::move(half);
            stride_ *= 2;
        }
    }

    // Drops the snapshots after `pc`.
    void drop_after(uint64_t pc) {
        while (!kept_.empty() && kept_.back().pc > pc) {
            bytes_ -= held_bytes(kept_.back());
            kept_.pop_back();
        }
    }

    std::vector<RunSnapshot> take() { return std::move(kept_); }
    uint64_t bytes() const { return bytes_; }

    static uint64_t held_bytes(const RunSnapshot &c) {
        return c.state.bytes() + 16 * c.state.frame_x.size() * c.hidden_draws.size() + sizeof(RunSnapshot);
    }

   private:
    uint64_t allowance_;
    uint64_t seen_ = 0;
    uint64_t stride_ = 1;
    uint64_t bytes_ = 0;
    std::vector<RunSnapshot> kept_;
};

// A stretch still to explore: the one after `outcome` of the draw that ends stretch `parent` (-1: the
// start of the program), reached by a share `mass` of the noiseless runs.
struct UnexploredStretch {
    double mass = 1.0;
    int32_t parent = -1;
    int outcome = 0;
    uint64_t seed = 0;
    bool operator<(const UnexploredStretch &o) const { return mass < o.mass; }
};

}  // namespace

std::unique_ptr<NoiselessRunTree> build_noiseless_run_tree(const CompiledModule &program,
                                                           const std::vector<NoiseRunEnd> &noise_runs,
                                                           uint32_t max_stretches, uint32_t max_tail_stretches) {
    if (program.array_rank() >= kParallelMinRank || max_stretches == 0) {
        return nullptr;
    }
    std::vector<RunSnapshot> candidates;
    uint32_t sites_end = 0;
    if (!find_candidates(program, candidates, sites_end)) {
        return nullptr;
    }
    // The first site of any noise instruction after candidate `reached` - 1 has been passed.
    auto first_site_from = [&](size_t reached) {
        return reached < candidates.size() ? candidates[reached].first_site : sites_end;
    };

    auto tree = std::make_unique<NoiselessRunTree>();
    NoiselessWalk walk(program, noise_runs);
    std::priority_queue<UnexploredStretch> unexplored;
    unexplored.push(UnexploredStretch{});
    uint32_t tail_stretches = 0;  // explored or queued after a draw with no noise left
    uint64_t bytes = 0;
    while (!unexplored.empty() && tree->stretches.size() < max_stretches && bytes < kRunTreeBudgetBytes) {
        const UnexploredStretch next = unexplored.top();
        unexplored.pop();
        uint64_t pc = 0;
        size_t next_candidate = 0;
        if (next.parent >= 0) {
            const RunStretch &parent = tree->stretches[next.parent];
            walk.start_after_draw(parent.before_draw, parent.before_draw.pc, next.seed);
            pc = parent.before_draw.pc + 1;
            next_candidate = std::upper_bound(candidates.begin(), candidates.end(), parent.before_draw.pc,
                                              [](uint64_t p, const RunSnapshot &c) { return p < c.pc; }) -
                             candidates.begin();
        }
        ThinnedSnapshots snapshots(static_cast<uint64_t>(static_cast<double>(kRunTreeBudgetBytes) * next.mass));
        Walk w = walk.run(pc, next_candidate, candidates, [&](size_t i) { snapshots.offer(candidates[i], walk); });
        snapshots.drop_after(w.cut_pc);
        bytes += snapshots.bytes();
        RunStretch stretch;
        stretch.snapshots = snapshots.take();
        if (w.finished) {
            RunSnapshot last;
            last.finished = true;
            last.pc = program.bytecode.size();
            last.first_site = first_site_from(w.reached);
            last.draws = walk.draws();
            last.state.take(walk.state());
            last.hidden_draws = walk.hidden_draws_now();
            last.run_on = walk.work() <= restore_work(bytes_to_snapshot(walk.state()));
            bytes += ThinnedSnapshots::held_bytes(last);
            stretch.snapshots.push_back(std::move(last));
        } else if (w.at_draw) {
            stretch.ends_in_draw = true;
            stretch.before_draw = std::move(w.before_draw);
            stretch.before_draw.pc = w.draw_pc;
            stretch.before_draw.first_site = first_site_from(w.reached);
            stretch.drawn_slot = w.slot;
            bytes += ThinnedSnapshots::held_bytes(stretch.before_draw);
        }
        const int32_t index = static_cast<int32_t>(tree->stretches.size());
        if (next.parent >= 0) {
            tree->stretches[next.parent].next[next.outcome] = index;
        }
        tree->stretches.push_back(std::move(stretch));
        RunStretch &added = tree->stretches.back();
        // After a draw with no noise left only fault-free shots go on; the stretches there pay only where
        // they reach the end of the run for most such shots, so a separate budget bounds them.
        const bool tail = added.before_draw.first_site >= sites_end;
        if (added.ends_in_draw && (!tail || tail_stretches + 2 <= max_tail_stretches)) {
            walk.find_replay(added);
            const DrawTrials trials = walk.try_draw(added.before_draw, added.before_draw.pc, added.drawn_slot);
            for (int value = 0; value < 2; ++value) {
                if (trials.count[value] != 0) {
                    unexplored.push(UnexploredStretch{next.mass * trials.count[value] / DrawTrials::kTrials, index,
                                                value, trials.seed[value]});
                    tail_stretches += tail ? 1 : 0;
                }
            }
        }
    }
    const RunStretch &root = tree->stretches.front();
    if (root.snapshots.empty() && (!root.ends_in_draw || tree->stretches.size() == 1)) {
        return nullptr;
    }
    return tree;
}

void prune_unhelpful_branches(NoiselessRunTree &tree) {
    // Children come after their parents. `helps`: a snapshot in the subtree saves work; `replays`: a
    // fault-free shot replays its draws from here to the end of the run.
    std::vector<uint8_t> helps(tree.stretches.size(), 0), replays(tree.stretches.size(), 0);
    for (size_t i = tree.stretches.size(); i-- > 0;) {
        RunStretch &stretch = tree.stretches[i];
        bool any = stretch.ends_in_draw && !stretch.before_draw.run_on;
        for (const RunSnapshot &c : stretch.snapshots) {
            any = any || !c.run_on;
        }
        bool replay = !stretch.snapshots.empty() || stretch.ends_in_draw;
        for (int32_t &next : stretch.next) {
            if (next < 0) {
                continue;
            }
            const bool replayed = stretch.replayable && replays[next];
            if (!helps[next] && !replayed) {
                next = -1;
                continue;
            }
            any = true;
            replay = replay || replayed;
        }
        helps[i] = any;
        replays[i] = replay;
    }
}

}  // namespace quarvo
