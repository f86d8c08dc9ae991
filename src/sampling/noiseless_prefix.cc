#include "sampling/noiseless_prefix.h"

#include <algorithm>
#include <cstring>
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
        const NoiseSiteRange sites = noise_site_range(ins);
        const uint64_t first = sites.first;
        const uint64_t last = sites.end;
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

// With `lazy`, the amplitudes are left pending (SchrodingerState::pending_amplitudes): the interpreter
// copies them in where the shot first needs the array, which many discarded shots never do.
void restore_snapshot(const PrefixCheckpoint &c, SchrodingerState &state, bool lazy = false) {
    state.active_k = c.active_k;
    state.discarded = c.discarded;
    state.gamma = c.gamma;
    std::copy(c.frame_x.begin(), c.frame_x.end(), state.frame_x.begin());
    std::copy(c.frame_z.begin(), c.frame_z.end(), state.frame_z.begin());
    state.pending_amplitudes = lazy ? reinterpret_cast<const double *>(c.amplitudes.data()) : nullptr;
    if (!lazy) {
        std::memcpy(static_cast<void *>(state.amplitudes), c.amplitudes.data(),
                    c.amplitudes.size() * sizeof(std::complex<double>));
    }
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

// Where a walk over one stretch stopped: `reached` is one past the last candidate it passed; `finished` says
// the run ended (at the end of the program or at a failed post-selection); `at_draw` that it stopped just
// before the draw at `draw_pc` deciding record slot `slot`. Neither: a draw it cannot replay.
struct Walk {
    size_t reached = 0;
    bool finished = false;
    bool at_draw = false;
    uint64_t draw_pc = 0;
    uint32_t slot = 0;
    PrefixCheckpoint before_draw;  // the state before that draw (draws, deferred and run_on set)
    // Checkpoints at candidates from this pc on were taken on a path the walk has given up (a deferred
    // draw turned out to matter at cut_pc): they are dropped.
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

// A hidden record's draw that the walk took one way while following the other outcome in `alt`, for as long
// as the two runs differ only in frame bits of dormant axes and that record (the frame rules are linear, so
// several deferred draws combine by XOR), and until nothing reads the record any more.
struct Deferral {
    uint64_t pc = 0;  // of the draw
    uint32_t ordinal = 0;
    uint32_t slot = 0;
    bool outcome = false;
    std::unique_ptr<SchrodingerState> alt;
    PrefixCheckpoint before;  // the state before the draw, for a stop there
    size_t reached = 0;       // candidates passed before the draw
    bool alone = false;       // no other draw was deferred at the draw
};

// At most this many draws are deferred at once; another such draw stops the walk.
constexpr size_t kMaxDeferrals = 24;

// The noiseless run, one instruction at a time. A draw whose outcome changes nothing a shot can observe (a
// hidden record, such as the measurement of a reset, that nothing reads once both outcomes have led to
// the same state) is stepped over and counted: a shot that skips it advances its generator by one step.
// When both outcomes of a hidden dormant measurement lead to the same state only much later (the HIR
// passes move a reset's measurement far from its correction), the draw is deferred: checkpoints meanwhile
// carry the frame bits by which the other outcome differs. A walk stops at the first other draw.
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
    void start_after_draw(const PrefixCheckpoint &before, uint64_t pc, uint64_t seed) {
        restore_snapshot(before, state_);
        state_.rng.seed_from(seed);
        state_.next_noise_site = kNoNoiseSite;
        step(state_, pc);
        draws_ = 0;
        work_ = 0;
        release_deferrals();
    }

    // Runs from `pc` through the candidates from `next_candidate` on, calling at(i) just before candidate
    // i (state(), draws(), work() and deferred_now() describe the run there).
    template <typename At>
    Walk run(uint64_t pc, size_t next_candidate, const std::vector<PrefixCheckpoint> &candidates, const At &at) {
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
                take_snapshot(state_, before_);
            }
            const Xoshiro256PlusPlus generator = state_.rng;
            work_ += instruction_work(ins, state_.active_k);
            step(state_, pc);
            if (!follow_deferrals(pc, generator, walk)) {
                return walk;
            }
            if (!same_generator(generator, state_.rng)) {
                if (slot.has_value()) {
                    take_snapshot(state_, after_);  // a failed merge leaves state_ further on
                }
                const uint64_t work_after = work_;
                const Xoshiro256PlusPlus after_rng = state_.rng;
                // (With draws deferred, the merge would step state_ ahead of their runs: defer instead.)
                const uint64_t merged =
                    slot.has_value() && deferrals_.empty() ? merge_outcomes(pc, *slot, candidates, walk.reached) : 0;
                if (merged != 0) {
                    ++draws_;
                    pc = merged;
                    continue;
                }
                if (slot.has_value()) {
                    restore_snapshot(after_, state_);
                    state_.rng = after_rng;
                    work_ = work_after;
                }
                if (slot.has_value() && defer(pc, ins, *slot, walk.reached)) {
                    ++pc;
                    continue;
                }
                if (slot.has_value() && *slot < state_.meas_record.size() && deferrals_.empty()) {
                    walk.at_draw = true;
                    walk.draw_pc = pc;
                    walk.slot = *slot;
                    walk.before_draw = before_;
                    walk.before_draw.draws = draws_;
                    walk.before_draw.run_on = work_ <= restore_work(snapshot_bytes(state_));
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
    DrawTrials try_draw(const PrefixCheckpoint &before, uint64_t pc, uint32_t slot) {
        DrawTrials trials;
        for (uint64_t seed = 1; seed <= DrawTrials::kTrials; ++seed) {
            restore_snapshot(before, other_);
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

    // Makes `segment`'s draw replayable when its outcome is a monotone step in the one generator step it
    // takes: found by bisection over that step's top 53 bits, each tried from the state before the draw.
    void find_replay(PrefixSegment &segment) {
        const PrefixCheckpoint &before = segment.before_draw;
        const uint32_t slot = segment.drawn_slot;
        bool one_step = true;
        auto record_at = [&](uint64_t top) {
            restore_snapshot(before, other_);
            // With s0 = 0 the next output is rotl(s3, 23): s3 is chosen so that it is top << 11.
            const uint64_t out = top << 11;
            other_.rng.s0 = 0;
            other_.rng.s1 = 1;
            other_.rng.s2 = 1;
            other_.rng.s3 = (out >> 23) | (out << 41);
            Xoshiro256PlusPlus after = other_.rng;
            after.next();
            other_.next_noise_site = kNoNoiseSite;
            step(other_, before.pc);
            one_step = one_step && same_generator(after, other_.rng) && !other_.discarded;
            return other_.meas_record[slot];
        };
        constexpr uint64_t kTop = uint64_t{1} << 53;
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
        segment.replayable = one_step;
        segment.threshold = hi;
        segment.record_below = low;
        segment.record_above = high;
    }

    const SchrodingerState &state() const { return state_; }
    uint32_t draws() const { return draws_; }
    // The work since the start of the stretch (instruction_work summed).
    uint64_t work() const { return work_; }

    // The draws deferred at this point of the run, with the frame bits by which their other outcomes differ.
    std::vector<DeferredDraw> deferred_now() const {
        std::vector<DeferredDraw> out;
        for (const auto &d : deferrals_) {
            DeferredDraw dd;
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
    // measurement: follow its other outcome alongside. False when it cannot be deferred.
    bool defer(uint64_t pc, const Instruction &ins, uint32_t slot, size_t reached) {
        const OpcodeInfo &info = opcode_info(ins.op());  // a measurement outcome off the array
        if (info.draws != Draws::OUTCOME || info.array != ArrayUse::NONE || slot < program_.num_measurements ||
            deferrals_.size() >= kMaxDeferrals) {
            return false;
        }
        auto d = std::make_unique<Deferral>();
        d->alt = take_spare();
        const uint8_t seen = state_.meas_record[slot];
        if (!run_other_outcome(pc, slot, *d->alt) || !still_deferred(*d->alt, slot, true)) {
            spares_.push_back(std::move(d->alt));
            return false;
        }
        d->pc = pc;
        d->ordinal = draws_++;
        d->slot = slot;
        d->outcome = (seen != 0) != ((ins.flags & FLAG_SIGN) != 0);
        d->before = before_;
        d->before.draws = d->ordinal;  // used only when alone: nothing else deferred
        d->before.run_on = work_ <= restore_work(snapshot_bytes(state_));
        d->reached = reached;
        d->alone = deferrals_.empty();
        deferrals_.push_back(std::move(d));
        return true;
    }

    // Steps every deferred run over instruction `pc` with the generator state_ had before it (so they
    // draw alike) and checks that each still differs only as a deferral may; drops those whose outcomes
    // have met again. False, with `walk` set to stop at the earliest draw that turned out to matter, when
    // one no longer does.
    bool follow_deferrals(uint64_t pc, const Xoshiro256PlusPlus &generator, Walk &walk) {
        const bool array_work = instruction_work(program_.bytecode[pc], state_.active_k) > kDispatchWork;
        const Deferral *failed = nullptr;
        for (auto &d : deferrals_) {
            d->alt->rng = generator;
            step(*d->alt, pc);
            if (failed == nullptr && !still_deferred(*d->alt, d->slot, array_work)) {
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
            release_deferrals();
            return false;
        }
        for (size_t i = 0; i < deferrals_.size();) {
            Deferral &d = *deferrals_[i];
            if (last_read_[d.slot] <= pc && d.alt->frame_x == state_.frame_x && d.alt->frame_z == state_.frame_z &&
                still_deferred(*d.alt, d.slot, true)) {
                spares_.push_back(std::move(d.alt));
                deferrals_.erase(deferrals_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        return true;
    }

    // `alt` differs from state_ only in record `slot` and in frame bits of dormant axes (amplitudes
    // compared when `amplitudes`).
    bool still_deferred(const SchrodingerState &alt, uint32_t slot, bool amplitudes) const {
        const SchrodingerState &s = state_;
        if (alt.active_k != s.active_k || alt.discarded != s.discarded || alt.gamma != s.gamma ||
            alt.det_record != s.det_record || alt.obs_record != s.obs_record || alt.exp_vals != s.exp_vals) {
            return false;
        }
        for (size_t i = 0; i < s.meas_record.size(); ++i) {
            if (i != slot && alt.meas_record[i] != s.meas_record[i]) return false;
        }
        const uint32_t k = s.active_k;
        for (uint32_t w = 0; w * 64 < k; ++w) {
            const uint64_t active = k - w * 64 >= 64 ? ~uint64_t{0} : (uint64_t{1} << (k - w * 64)) - 1;
            if (((alt.frame_x[w] ^ s.frame_x[w]) | (alt.frame_z[w] ^ s.frame_z[w])) & active) {
                return false;
            }
        }
        return !amplitudes || std::memcmp(static_cast<const void *>(alt.amplitudes),
                                          static_cast<const void *>(s.amplitudes), uint64_t{16} << k) == 0;
    }

    std::unique_ptr<SchrodingerState> take_spare() {
        if (spares_.empty()) {
            return std::make_unique<SchrodingerState>(state_for_program(program_, uint64_t{0}));
        }
        auto spare = std::move(spares_.back());
        spares_.pop_back();
        return spare;
    }

    void release_deferrals() {
        for (auto &d : deferrals_) {
            spares_.push_back(std::move(d->alt));
        }
        deferrals_.clear();
    }

    // state_ holds one outcome of the draw at `pc` (before_ the state before it): runs the draw into
    // `other` with other generators until record `slot` comes out the other way (and the run is kept).
    // False when 64 generators do not give it.
    bool run_other_outcome(uint64_t pc, uint32_t slot, SchrodingerState &other) {
        const uint8_t seen = state_.meas_record[slot];
        for (uint64_t seed = 1; seed <= 64; ++seed) {
            restore_snapshot(before_, other);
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
    uint64_t merge_outcomes(uint64_t pc, uint32_t slot, const std::vector<PrefixCheckpoint> &candidates,
                            size_t next_candidate) {
        if (slot < program_.num_measurements) {
            return 0;  // a visible record: every outcome shows
        }
        if (!run_other_outcome(pc, slot, other_)) {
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
            work_ += instruction_work(program_.bytecode[at], state_.active_k);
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
    PrefixCheckpoint after_;
    uint32_t draws_ = 0;
    uint64_t work_ = 0;
    std::vector<std::unique_ptr<Deferral>> deferrals_;  // in increasing pc
    std::vector<std::unique_ptr<SchrodingerState>> spares_;
};

// Snapshots of one stretch, thinned evenly (every other one dropped, the spacing doubled) whenever they
// outgrow their allowance; at least one is kept.
class ThinnedSnapshots {
   public:
    explicit ThinnedSnapshots(uint64_t allowance) : allowance_(allowance) {}

    void offer(const PrefixCheckpoint &candidate, const NoiselessWalk &walk) {
        if (seen_++ % stride_ != 0) {
            return;
        }
        PrefixCheckpoint c;
        c.pc = candidate.pc;
        c.first_site = candidate.first_site;
        c.draws = walk.draws();
        take_snapshot(walk.state(), c);
        c.deferred = walk.deferred_now();
        c.run_on = walk.work() <= restore_work(snapshot_bytes(walk.state()));
        bytes_ += checkpoint_bytes(c);
        kept_.push_back(std::move(c));
        while (bytes_ > allowance_ && kept_.size() > 1) {
            std::vector<PrefixCheckpoint> half;
            bytes_ = 0;
            for (size_t i = 0; i < kept_.size(); i += 2) {
                bytes_ += checkpoint_bytes(kept_[i]);
                half.push_back(std::move(kept_[i]));
            }
            kept_ = std::move(half);
            stride_ *= 2;
        }
    }

    // Drops the snapshots after `pc`.
    void drop_after(uint64_t pc) {
        while (!kept_.empty() && kept_.back().pc > pc) {
            bytes_ -= checkpoint_bytes(kept_.back());
            kept_.pop_back();
        }
    }

    std::vector<PrefixCheckpoint> take() { return std::move(kept_); }
    uint64_t bytes() const { return bytes_; }

    static uint64_t checkpoint_bytes(const PrefixCheckpoint &c) {
        return 16 * c.amplitudes.size() + 16 * c.frame_x.size() * (1 + c.deferred.size()) + c.meas_record.size() +
               c.det_record.size() + c.obs_record.size() + 8 * c.exp_vals.size() + sizeof(PrefixCheckpoint);
    }

   private:
    uint64_t allowance_;
    uint64_t seen_ = 0;
    uint64_t stride_ = 1;
    uint64_t bytes_ = 0;
    std::vector<PrefixCheckpoint> kept_;
};

// A stretch still to explore: the one after `outcome` of the draw that ends segment `parent` (-1: the
// start of the program), reached by a share `mass` of the noiseless runs.
struct PendingSegment {
    double mass = 1.0;
    int32_t parent = -1;
    int outcome = 0;
    uint64_t seed = 0;
    bool operator<(const PendingSegment &o) const { return mass < o.mass; }
};

// Restores checkpoint c (its amplitudes left pending) and makes the skipped part's draws: those whose
// outcomes change nothing observable advance the generator; a deferred one draws as the interpreter's
// dormant random measurement does (one uniform, outcome u >= 0.5) and, where it comes out the other way,
// brings its frame bits and record in.
void restore_and_skip(const PrefixCheckpoint &c, SchrodingerState &state) {
    restore_snapshot(c, state, true);
    auto deferred = c.deferred.begin();
    for (uint32_t i = 0; i < c.draws; ++i) {
        if (deferred == c.deferred.end() || deferred->ordinal != i) {
            state.rng.next();
            continue;
        }
        const bool outcome = state.rng.uniform() >= 0.5;
        if (outcome != deferred->outcome) {
            for (size_t w = 0; w < deferred->frame_x.size(); ++w) {
                state.frame_x[w] ^= deferred->frame_x[w];
                state.frame_z[w] ^= deferred->frame_z[w];
            }
            state.meas_record[deferred->slot] ^= 1;
        }
        ++deferred;
    }
}

}  // namespace

std::unique_ptr<NoiselessPrefix> build_noiseless_prefix(const CompiledModule &program,
                                                        const std::vector<NoiseRunEnd> &noise_runs,
                                                        uint32_t max_segments, uint32_t max_tail_segments) {
    if (program.peak_rank >= kParallelMinRank || max_segments == 0) {
        return nullptr;
    }
    std::vector<PrefixCheckpoint> candidates;
    uint32_t sites_end = 0;
    if (!find_candidates(program, candidates, sites_end)) {
        return nullptr;
    }
    // The first site of any noise instruction after candidate `reached` - 1 has been passed.
    auto first_site_from = [&](size_t reached) {
        return reached < candidates.size() ? candidates[reached].first_site : sites_end;
    };

    auto prefix = std::make_unique<NoiselessPrefix>();
    NoiselessWalk walk(program, noise_runs);
    std::priority_queue<PendingSegment> pending;
    pending.push(PendingSegment{});
    uint32_t tail_segments = 0;  // explored or pending after a draw with no noise left
    uint64_t bytes = 0;
    while (!pending.empty() && prefix->segments.size() < max_segments && bytes < kPrefixBudgetBytes) {
        const PendingSegment next = pending.top();
        pending.pop();
        uint64_t pc = 0;
        size_t next_candidate = 0;
        if (next.parent >= 0) {
            const PrefixSegment &parent = prefix->segments[next.parent];
            walk.start_after_draw(parent.before_draw, parent.before_draw.pc, next.seed);
            pc = parent.before_draw.pc + 1;
            next_candidate = std::upper_bound(candidates.begin(), candidates.end(), parent.before_draw.pc,
                                              [](uint64_t p, const PrefixCheckpoint &c) { return p < c.pc; }) -
                             candidates.begin();
        }
        ThinnedSnapshots snapshots(static_cast<uint64_t>(static_cast<double>(kPrefixBudgetBytes) * next.mass));
        Walk w = walk.run(pc, next_candidate, candidates, [&](size_t i) { snapshots.offer(candidates[i], walk); });
        snapshots.drop_after(w.cut_pc);
        bytes += snapshots.bytes();
        PrefixSegment segment;
        segment.checkpoints = snapshots.take();
        if (w.finished) {
            PrefixCheckpoint last;
            last.finished = true;
            last.pc = program.bytecode.size();
            last.first_site = first_site_from(w.reached);
            last.draws = walk.draws();
            take_snapshot(walk.state(), last);
            last.deferred = walk.deferred_now();
            last.run_on = walk.work() <= restore_work(snapshot_bytes(walk.state()));
            bytes += ThinnedSnapshots::checkpoint_bytes(last);
            segment.checkpoints.push_back(std::move(last));
        } else if (w.at_draw) {
            segment.ends_in_draw = true;
            segment.before_draw = std::move(w.before_draw);
            segment.before_draw.pc = w.draw_pc;
            segment.before_draw.first_site = first_site_from(w.reached);
            segment.drawn_slot = w.slot;
            bytes += ThinnedSnapshots::checkpoint_bytes(segment.before_draw);
        }
        const int32_t index = static_cast<int32_t>(prefix->segments.size());
        if (next.parent >= 0) {
            prefix->segments[next.parent].next[next.outcome] = index;
        }
        prefix->segments.push_back(std::move(segment));
        PrefixSegment &added = prefix->segments.back();
        // After a draw with no noise left only fault-free shots go on; the stretches there pay only where
        // they reach the end of the run for most such shots, so a separate budget bounds them.
        const bool tail = added.before_draw.first_site >= sites_end;
        if (added.ends_in_draw && (!tail || tail_segments + 2 <= max_tail_segments)) {
            walk.find_replay(added);
            const DrawTrials trials = walk.try_draw(added.before_draw, added.before_draw.pc, added.drawn_slot);
            for (int value = 0; value < 2; ++value) {
                if (trials.count[value] != 0) {
                    pending.push(PendingSegment{next.mass * trials.count[value] / DrawTrials::kTrials, index,
                                                value, trials.seed[value]});
                    tail_segments += tail ? 1 : 0;
                }
            }
        }
    }
    const PrefixSegment &root = prefix->segments.front();
    if (root.checkpoints.empty() && (!root.ends_in_draw || prefix->segments.size() == 1)) {
        return nullptr;
    }
    return prefix;
}

void prune_unhelpful_branches(NoiselessPrefix &prefix) {
    // Children come after their parents. `helps`: a snapshot in the subtree saves work; `replays`: a
    // fault-free shot replays its draws from here to the end of the run.
    std::vector<uint8_t> helps(prefix.segments.size(), 0), replays(prefix.segments.size(), 0);
    for (size_t i = prefix.segments.size(); i-- > 0;) {
        PrefixSegment &segment = prefix.segments[i];
        bool any = segment.ends_in_draw && !segment.before_draw.run_on;
        for (const PrefixCheckpoint &c : segment.checkpoints) {
            any = any || !c.run_on;
        }
        bool replay = !segment.checkpoints.empty() || segment.ends_in_draw;
        for (int32_t &next : segment.next) {
            if (next < 0) {
                continue;
            }
            const bool replayed = segment.replayable && replays[next];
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

bool NoiselessPrefix::replay(const PrefixSegment &first, const NoiseRunEnd *noise_runs, const CompiledModule &program,
                             SchrodingerState &state) const {
    const uint32_t site = state.next_noise_site;
    const Xoshiro256PlusPlus start = state.rng;
    const PrefixSegment *segment = &first;
    while (segment->ends_in_draw && segment->before_draw.first_site <= site) {
        const Xoshiro256PlusPlus at_segment = state.rng;
        int32_t next = -1;
        if (segment->replayable) {
            for (uint32_t i = 0; i < segment->before_draw.draws; ++i) {
                state.rng.next();  // the draws before it, whose outcomes change nothing observable
            }
            const bool above = (state.rng.next() >> 11) >= segment->threshold;
            next = segment->next[above ? segment->record_above : segment->record_below];
        }
        if (next < 0) {
            if (segment == &first) {
                state.rng = start;
                return false;
            }
            // Beyond what is explored or replayable: the shot makes this draw itself, from the state
            // before it.
            state.rng = at_segment;
            restore_and_skip(segment->before_draw, state);
            execute_span(program, state, RunSpan{segment->before_draw.pc, UINT64_MAX, noise_runs, true});
            return true;
        }
        segment = &segments[next];
    }
    // The shot's first fault lies in this stretch, or the stretch ends the run before it.
    const auto &checkpoints = segment->checkpoints;
    auto after = std::upper_bound(checkpoints.begin(), checkpoints.end(), site,
                                  [](uint32_t s, const PrefixCheckpoint &c) { return s < c.first_site; });
    if (segment == &first || after == checkpoints.begin()) {
        state.rng = start;
        return false;
    }
    const PrefixCheckpoint &c = *(after - 1);
    restore_and_skip(c, state);
    if (!c.finished) {
        execute_span(program, state, RunSpan{c.pc, UINT64_MAX, noise_runs, true});
    }
    return true;
}

void NoiselessPrefix::run_shot(const CompiledModule &program, const NoiseRunEnd *noise_runs,
                               SchrodingerState &state) const {
    const uint32_t site = state.next_noise_site;
    const PrefixSegment *segment = &segments.front();
    uint64_t pc = 0;  // the state is the noiseless run's just before pc, at the start of `segment`
    const uint64_t size = program.bytecode.size();
    auto skips_work = [&](const PrefixCheckpoint &c) { return restore_always || !c.run_on; };
    while (size - pc > run_to_end_instructions) {
        const bool branches = segment->next[0] >= 0 || segment->next[1] >= 0;
        if (branches && segment->before_draw.first_site <= site) {
            if (segment->replayable && replay(*segment, noise_runs, program, state)) {
                return;
            }
            // The shot reaches this draw without a fault: it draws the outcome itself.
            const PrefixCheckpoint &before = segment->before_draw;
            if (skips_work(before)) {
                restore_and_skip(before, state);
                pc = before.pc;
            }
            execute_span(program, state, RunSpan{pc, before.pc + 1, noise_runs, true});
            pc = before.pc + 1;
            const int32_t next = segment->next[state.meas_record[segment->drawn_slot] & 1];
            if (next < 0) {
                break;
            }
            segment = &segments[next];
            continue;
        }
        // The latest snapshot before the shot's first fault that is worth restoring, if any.
        const PrefixCheckpoint *latest = nullptr;
        if (segment->ends_in_draw && segment->before_draw.first_site <= site) {
            latest = &segment->before_draw;
        } else {
            const auto &checkpoints = segment->checkpoints;
            auto after = std::upper_bound(checkpoints.begin(), checkpoints.end(), site,
                                          [](uint32_t s, const PrefixCheckpoint &c) { return s < c.first_site; });
            if (after != checkpoints.begin()) {
                latest = &*(after - 1);
            }
        }
        if (latest != nullptr && skips_work(*latest)) {
            restore_and_skip(*latest, state);
            if (latest->finished) {
                return;
            }
            pc = latest->pc;
        }
        break;
    }
    execute_span(program, state, RunSpan{pc, UINT64_MAX, noise_runs, true});
}

}  // namespace quarvo
