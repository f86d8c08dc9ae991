#include "sampling/noiseless_run_tree.h"

#include <algorithm>
#include <cstdint>

#include "bytecode/compiled_module.h"
#include "svm/dispatch.h"
#include "svm/exec_context.h"
#include "svm/state.h"

namespace quarvo {

namespace {

// Restores snapshot c (its amplitudes left pending) and makes the skipped part's draws: those whose
// outcomes change nothing observable advance the generator; an unresolved hidden one draws as the
// interpreter's dormant random measurement does (Xoshiro256PlusPlus::coin) and, where it comes out the other
// way, brings its frame bits and record in.
void restore_and_skip(const RunSnapshot &c, SchrodingerState &state) {
    c.state.restore_pending(state);
    auto hidden = c.hidden_draws.begin();
    for (uint32_t i = 0; i < c.draws; ++i) {
        if (hidden == c.hidden_draws.end() || hidden->ordinal != i) {
            state.rng.next();
            continue;
        }
        const bool outcome = state.rng.coin();
        if (outcome != hidden->outcome) {
            for (size_t w = 0; w < hidden->frame_x.size(); ++w) {
                state.frame_x[w] ^= hidden->frame_x[w];
                state.frame_z[w] ^= hidden->frame_z[w];
            }
            state.meas_record[hidden->slot] ^= 1;
        }
        ++hidden;
    }
}

// `shape` from `begin` to `end`.
RunSpan span_of(const RunSpan &shape, uint64_t begin, uint64_t end) {
    RunSpan span = shape;
    span.begin_pc = begin;
    span.end_pc = end;
    return span;
}

}  // namespace

bool NoiselessRunTree::replay(const RunStretch &first, const RunSpan &shape, const CompiledModule &program,
                              SchrodingerState &state, ShotStart &how) const {
    const uint32_t site = state.next_noise_site;
    const Xoshiro256PlusPlus start = state.rng;
    const RunStretch *stretch = &first;
    while (stretch->ends_in_draw && stretch->before_draw.first_site <= site) {
        const Xoshiro256PlusPlus at_stretch = state.rng;
        int32_t next = -1;
        if (stretch->replayable) {
            state.rng.advance(stretch->before_draw.draws);  // draws whose outcomes change nothing observable
            const bool above = state.rng.reaches(stretch->threshold);
            next = stretch->next[above ? stretch->record_above : stretch->record_below];
        }
        if (next < 0) {
            if (stretch == &first) {
                state.rng = start;
                return false;
            }
            // Beyond what is explored or replayable: the shot makes this draw itself, from the state
            // before it.
            state.rng = at_stretch;
            restore_and_skip(stretch->before_draw, state);
            how = ShotStart::FROM_SNAPSHOT;
            execute_span(program, state, span_of(shape, stretch->before_draw.pc, UINT64_MAX));
            return true;
        }
        stretch = &stretches[next];
    }
    // The shot's first fault lies in this stretch, or the stretch ends the run before it.
    const auto &snapshots = stretch->snapshots;
    auto after = std::upper_bound(snapshots.begin(), snapshots.end(), site,
                                  [](uint32_t s, const RunSnapshot &c) { return s < c.first_site; });
    if (stretch == &first || after == snapshots.begin()) {
        state.rng = start;
        return false;
    }
    const RunSnapshot &c = *(after - 1);
    restore_and_skip(c, state);
    how = c.finished ? ShotStart::FINAL_STATE : ShotStart::FROM_SNAPSHOT;
    if (!c.finished) {
        execute_span(program, state, span_of(shape, c.pc, UINT64_MAX));
    }
    return true;
}

ShotStart NoiselessRunTree::run_shot(const CompiledModule &program, const RunSpan &shape,
                                     SchrodingerState &state) const {
    ShotStart start = ShotStart::FROM_START;
    const uint32_t site = state.next_noise_site;
    const RunStretch *stretch = &stretches.front();
    uint64_t pc = 0;  // the state is the noiseless run's just before pc, at the start of `stretch`
    const uint64_t size = program.bytecode.size();
    auto skips_work = [&](const RunSnapshot &c) { return restore_always || !c.run_on; };
    while (size - pc > run_to_end_instructions) {
        const bool branches = stretch->next[0] >= 0 || stretch->next[1] >= 0;
        if (branches && stretch->before_draw.first_site <= site) {
            if (stretch->replayable && replay(*stretch, shape, program, state, start)) {
                return start;
            }
            // The shot reaches this draw without a fault: it draws the outcome itself.
            const RunSnapshot &before = stretch->before_draw;
            if (skips_work(before)) {
                restore_and_skip(before, state);
                start = ShotStart::FROM_SNAPSHOT;
                pc = before.pc;
            }
            execute_span(program, state, span_of(shape, pc, before.pc + 1));
            pc = before.pc + 1;
            const int32_t next = stretch->next[state.meas_record[stretch->drawn_slot] & 1];
            if (next < 0) {
                break;
            }
            stretch = &stretches[next];
            continue;
        }
        // The latest snapshot before the shot's first fault that is worth restoring, if any.
        const RunSnapshot *latest = nullptr;
        if (stretch->ends_in_draw && stretch->before_draw.first_site <= site) {
            latest = &stretch->before_draw;
        } else {
            const auto &snapshots = stretch->snapshots;
            auto after = std::upper_bound(snapshots.begin(), snapshots.end(), site,
                                          [](uint32_t s, const RunSnapshot &c) { return s < c.first_site; });
            if (after != snapshots.begin()) {
                latest = &*(after - 1);
            }
        }
        if (latest != nullptr && skips_work(*latest)) {
            restore_and_skip(*latest, state);
            if (latest->finished) {
                return ShotStart::FINAL_STATE;
            }
            start = ShotStart::FROM_SNAPSHOT;
            pc = latest->pc;
        }
        break;
    }
    execute_span(program, state, span_of(shape, pc, UINT64_MAX));
    return start;
}

}  // namespace quarvo
