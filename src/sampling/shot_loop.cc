/*
 * Runs a compiled program's shots and writes each shot's measurement, detector, observable and
 * expectation-value records into rows, either shot by shot on a SchrodingerState or many at once
 * on a BatchState. sample_shots fills buffers sized for every shot up front.
 * sample_surviving_shots keeps only shots that were not discarded, counts their observable ones
 * and logical errors, and can append their records. Both split the shots into blocks of kShotBlock
 * that for_each_shot_block hands to OpenMP threads; it seeds each block's generator from the
 * caller's generator by a fixed number of jumps, so what a shot draws does not depend on the
 * thread that runs it. Each thread keeps its own ShotStats, and these are summed once the blocks
 * finish.
 */
#include "sampling/shot_loop.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "common/allocation_check.h"
#include "sampling/noiseless_run_tree.h"
#include "sampling/program_state.h"
#include "sampling/record_rows.h"
#include "svm/batch_state.h"
#include "svm/dispatch.h"
#include "svm/exec_context.h"
#include "svm/state.h"
#include "svm/xoshiro.h"

namespace quarvo {

namespace {

// rows x width elements, checking the product before anything is allocated.
template <typename T>
std::vector<T> zeroed_rows(uint64_t rows, uint64_t width) {
    std::vector<T> out;
    // The check divides max_size by width instead of multiplying rows by width, so the product
    // cannot wrap before it is checked. A width of 0 skips the check and yields an empty vector.
    if (width != 0 && rows > out.max_size() / width) {
        throw std::length_error("sample buffer exceeds the maximum vector size");
    }
    // The byte total goes to check_allocation before assign allocates anything, so an oversized
    // request is reported with the row and width counts in its message.
    check_allocation(rows * width * sizeof(T),
                     "the sample buffer of " + std::to_string(rows) + " x " + std::to_string(width) + " entries");
    out.assign(rows * width, T{});
    return out;
}

// Bytes per row of each record array and the copy of one shot's records into a row.
struct RowWriter {
    // nm, nd and no are the record bits per shot. The *_bytes fields are the row sizes that
    // record_row_bytes derives from those counts and the packing, and they serve as row strides
    // into the output buffers.
    uint32_t nm, nd, no;  // record widths
    bool packed;
    size_t meas_bytes, det_bytes, obs_bytes;

    RowWriter(const CompiledModule &program, const SampleOptions &options)
        : nm(program.num_measurements),
          nd(program.num_detectors),
          no(program.num_observables),
          packed(options.bit_packed),
          meas_bytes(record_row_bytes(nm, packed)),
          det_bytes(record_row_bytes(nd, packed)),
          obs_bytes(record_row_bytes(no, packed)) {}

    void measurements(const SchrodingerState &state, uint8_t *row) const {
        write_record_row(state.meas_record.data(), nm, packed, row);
    }
    void detectors(const SchrodingerState &state, uint8_t *row) const {
        write_record_row(state.det_record.data(), nd, packed, row);
    }
    void observables(const std::vector<uint8_t> &bits, uint8_t *row) const {
        write_record_row(bits.data(), no, packed, row);
    }
};

// Every normalised observable of the shot into `out` (num_observables bytes).
void normalised_observables(const CompiledModule &program, const SchrodingerState &state,
                            std::vector<uint8_t> &out) {
    for (uint32_t j = 0; j < program.num_observables; ++j) {
        out[j] = normalised_observable(program, state, j);
    }
}

// One shot on a reset state whose faults are prepared, with its runs counted into `counts` and its start
// and discard into `stats`.
void run_one_shot(const ShotRunner &runner, RunSpan &span, SchrodingerState &state, ShotStats &stats) {
    // stopped_at is cleared before every shot, so a stop left behind by an earlier shot on the
    // same span can never be counted as this shot's early discard.
    span.counts->stopped_at = UINT64_MAX;
    ShotStart start = ShotStart::FROM_START;
    // The tree shortcut runs only when a tree exists and the state is not in forced-fault mode.
    // Otherwise the whole program runs from pc 0 with an open end, and the shot counts as
    // FROM_START.
    if (runner.tree != nullptr && !state.forced_fault_mode) {
        start = runner.tree->run_shot(*runner.program, span, state);
    } else {
        span.begin_pc = 0;
        span.end_pc = UINT64_MAX;
        execute_span(*runner.program, state, span);
    }
    switch (start) {
        case ShotStart::FROM_START: ++stats.from_start; break;
        case ShotStart::FROM_SNAPSHOT: ++stats.from_snapshot; break;
        case ShotStart::FINAL_STATE: ++stats.final_state; break;
    }
    if (state.discarded) {
        ++stats.discarded;
        // A discard counts as early only when the recorded stop is a valid pc and moved_check,
        // which may be null, marks that instruction.
        const uint64_t at = span.counts->stopped_at;
        if (runner.moved_check != nullptr && at < runner.program->bytecode.size() && runner.moved_check[at] != 0) {
            ++stats.discarded_early;
        }
    }
}

// The shots of one block run with counts of their own, added to `stats` when the block ends.
struct BlockCounts {
    // span is a copy of runner.span that points at this block's own counts, so concurrent blocks
    // never share counters. The destructor adds the counts into stats, and it does so even when a
    // shot throws.
    SpanCounts counts;
    RunSpan span;
    ShotStats &stats;
    BlockCounts(const ShotRunner &runner, ShotStats &s) : span(runner.span), stats(s) { span.counts = &counts; }
    ~BlockCounts() {
        stats.instructions += counts.instructions;
        stats.stepped_over += counts.stepped_over;
    }
};

// Runs shots [first, first + count) on `state` into their rows.
void sample_block(const SampleOptions &options, const RowWriter &rows, const ShotFaults &start_shot,
                  const ShotRunner &runner, SchrodingerState &state, uint64_t first, uint32_t count,
                  ShotPoller *poller, SampleBatch &batch, ShotStats &stats) {
    const CompiledModule &program = *runner.program;
    BlockCounts block(runner, stats);
    // This scratch buffer of num_observables bytes is reused by every shot of the block.
    std::vector<uint8_t> observables(program.num_observables);
    for (uint32_t i = 0; i < count; ++i) {
        // Each shot starts from a reset state, and start_shot then prepares its faults.
        // run_one_shot expects this order.
        state.reset();
        start_shot(state);
        run_one_shot(runner, block.span, state, stats);
        // Shot first + i lands at row * bytes, so blocks write disjoint ranges of the preallocated
        // buffers. For example, with meas_bytes 4 and first 1024, shot i = 3 writes bytes 4108 to
        // 4111.
        const uint64_t row = first + i;
        if (options.measurements) rows.measurements(state, batch.measurements.data() + row * rows.meas_bytes);
        if (options.detectors) rows.detectors(state, batch.detectors.data() + row * rows.det_bytes);
        if (options.observables) {
            normalised_observables(program, state, observables);
            rows.observables(observables, batch.observables.data() + row * rows.obs_bytes);
        }
        // An expectation-value row is num_exp_vals doubles wide, and the copy is skipped when the
        // program has none.
        if (options.exp_vals && program.num_exp_vals != 0) {
            std::memcpy(batch.exp_vals.data() + row * program.num_exp_vals, state.exp_vals.data(),
                        program.num_exp_vals * sizeof(double));
        }
        if (poller != nullptr) poller->after_shot();
    }
}

// Which survivor records a call keeps.
struct KeptRecords {
    bool meas, dets, obs, exps;
};

// Runs `count` shots on `state`, adding the survivors' counters to `out` and appending their kept records.
void survivor_block(const RowWriter &rows, KeptRecords keep, const ShotFaults &start_shot,
                    const ShotRunner &runner, SchrodingerState &state, uint32_t count, ShotPoller *poller,
                    SurvivorBatch &out, ShotStats &stats) {
    const CompiledModule &program = *runner.program;
    BlockCounts block(runner, stats);
    const uint32_t no = program.num_observables;
    // Grows `v` by one row of `bytes` and returns the row.
    auto new_row = [](std::vector<uint8_t> &v, size_t bytes) {
        // resize may move the vector, so the returned row pointer is only used at once, before the
        // next row is added.
        v.resize(v.size() + bytes);
        return v.data() + v.size() - bytes;
    };
    std::vector<uint8_t> observables(no);
    for (uint32_t i = 0; i < count; ++i) {
        state.reset();
        start_shot(state);
        run_one_shot(runner, block.span, state, stats);
        // A discarded shot still advances the poller and the stats but adds no counters or rows,
        // so the kept rows stay dense and in shot order.
        if (!state.discarded) {
            out.passed_shots++;
            normalised_observables(program, state, observables);
            bool any = false;
            for (uint32_t j = 0; j < no; ++j) {
                out.observable_ones[j] += observables[j];
                any |= observables[j] != 0;
            }
            // logical_errors counts survivors that have at least one normalised observable at 1,
            // not the total number of ones.
            out.logical_errors += any;
            if (keep.meas) rows.measurements(state, new_row(out.measurements, rows.meas_bytes));
            if (keep.dets) rows.detectors(state, new_row(out.detectors, rows.det_bytes));
            if (keep.obs) rows.observables(observables, new_row(out.observables, rows.obs_bytes));
            if (keep.exps) out.exp_vals.insert(out.exp_vals.end(), state.exp_vals.begin(), state.exp_vals.end());
        }
        if (poller != nullptr) poller->after_shot();
    }
}

// Per observable: 1 where the program expects parity 1, the flip normalised_observable applies.
std::vector<uint8_t> observable_flips(const CompiledModule &program) {
    std::vector<uint8_t> flips(program.num_observables, 0);
    // expected_observables may be shorter than num_observables, and any missing entry counts as
    // parity 0, as it does in normalised_observable.
    for (uint32_t j = 0; j < program.num_observables && j < program.expected_observables.size(); ++j) {
        flips[j] = program.expected_observables[j] != 0;
    }
    return flips;
}

// Runs shots [first, first + count) batched, `state.width()` at a time, into their rows.
void sample_batched_block(const SampleOptions &options, const RowWriter &rows, const std::vector<uint8_t> &flips,
                          BatchState &state, uint64_t first, uint32_t count, ShotPoller *poller, SampleBatch &out,
                          ShotStats &stats) {
    const CompiledModule &program = *state.context().program;
    const uint32_t ne = program.num_exp_vals;
    SpanCounts counts;
    // The shots run in passes of up to state.width(). For example, a count of 1000 at width 256
    // runs passes of 256, 256, 256 and 232.
    for (uint32_t done = 0; done < count; done += state.width()) {
        const uint32_t n = std::min(state.width(), count - done);
        // The record arrays in ctx are bit-sliced: each record bit has ctx.words 64-bit words with
        // one bit per shot. write_shot_rows turns them into one row per shot.
        const BatchContext &ctx = state.start(n, &counts);
        state.run();
        const uint64_t row = first + done;
        if (options.measurements) {
            write_shot_rows(ctx.meas_record, rows.nm, ctx.words, n, nullptr, nullptr, rows.packed,
                            out.measurements.data() + row * rows.meas_bytes, rows.meas_bytes);
        }
        if (options.detectors) {
            write_shot_rows(ctx.det_record, rows.nd, ctx.words, n, nullptr, nullptr, rows.packed,
                            out.detectors.data() + row * rows.det_bytes, rows.det_bytes);
        }
        if (options.observables) {
            // Passing flips makes the batched observable rows match what normalised_observable
            // gives on the per-shot path.
            write_shot_rows(ctx.obs_record, rows.no, ctx.words, n, nullptr, flips.data(), rows.packed,
                            out.observables.data() + row * rows.obs_bytes, rows.obs_bytes);
        }
        if (options.exp_vals && ne != 0) {
            write_shot_values(ctx.exp_vals, ne, ctx.width, n, nullptr, out.exp_vals.data() + row * ne);
        }
        // Every batched shot counts as starting from the start. The poller runs once per batch
        // rather than once per shot.
        stats.from_start += n;
        ++stats.batches;
        if (poller != nullptr) poller->after_shot();
    }
    stats.instructions += counts.instructions;
    stats.stepped_over += counts.stepped_over;
}

// Runs `count` shots batched, adding the survivors' counters to `out` and appending their kept records.
void survivor_batched_block(const RowWriter &rows, KeptRecords keep, const std::vector<uint8_t> &flips,
                            BatchState &state, uint32_t count, ShotPoller *poller, SurvivorBatch &out,
                            ShotStats &stats) {
    const CompiledModule &program = *state.context().program;
    const uint32_t no = program.num_observables, ne = program.num_exp_vals;
    // Grows `v` by `n` rows of `bytes` and returns the first new row.
    auto new_rows = [](auto &v, size_t n, size_t bytes) {
        v.resize(v.size() + n * bytes);
        return v.data() + v.size() - n * bytes;
    };
    SpanCounts counts;
    // errors holds one word per 64 shots of the widest batch. Only the first ctx.words entries are
    // cleared and used in each pass.
    uint64_t errors[kMaxBatchWidth / 64];
    for (uint32_t done = 0; done < count; done += state.width()) {
        const uint32_t n = std::min(state.width(), count - done);
        const BatchContext &ctx = state.start(n, &counts);
        state.run();
        const uint64_t *live = state.live();
        uint32_t passed = 0;
        for (uint32_t w = 0; w < ctx.words; ++w) {
            // live has one bit per shot that was not discarded, so its popcount is the number of
            // survivors in this pass.
            passed += static_cast<uint32_t>(__builtin_popcountll(live[w]));
            errors[w] = 0;
        }
        for (uint32_t j = 0; j < no; ++j) {
            // flip is all ones when the expected parity is 1, so the XOR normalises 64 shots at
            // once, and the & live drops discarded shots. Because errors ORs across observables, a
            // shot with several observables at 1 adds only one logical error.
            const uint64_t flip = flips[j] != 0 ? ~uint64_t{0} : 0;
            const uint64_t *obs = ctx.obs_record + static_cast<uint64_t>(j) * ctx.words;
            for (uint32_t w = 0; w < ctx.words; ++w) {
                const uint64_t ones = (obs[w] ^ flip) & live[w];
                out.observable_ones[j] += static_cast<uint64_t>(__builtin_popcountll(ones));
                errors[w] |= ones;
            }
        }
        for (uint32_t w = 0; w < ctx.words; ++w) {
            out.logical_errors += static_cast<uint32_t>(__builtin_popcountll(errors[w]));
        }
        out.passed_shots += passed;
        // live is passed as a mask, so write_shot_rows writes only survivors, and new_rows grows
        // each buffer by exactly the passed rows.
        if (passed != 0) {
            if (keep.meas) {
                write_shot_rows(ctx.meas_record, rows.nm, ctx.words, n, live, nullptr, rows.packed,
                                new_rows(out.measurements, passed, rows.meas_bytes), rows.meas_bytes);
            }
            if (keep.dets) {
                write_shot_rows(ctx.det_record, rows.nd, ctx.words, n, live, nullptr, rows.packed,
                                new_rows(out.detectors, passed, rows.det_bytes), rows.det_bytes);
            }
            if (keep.obs) {
                write_shot_rows(ctx.obs_record, rows.no, ctx.words, n, live, flips.data(), rows.packed,
                                new_rows(out.observables, passed, rows.obs_bytes), rows.obs_bytes);
            }
            if (keep.exps) {
                write_shot_values(ctx.exp_vals, ne, ctx.width, n, live, new_rows(out.exp_vals, passed, ne));
            }
        }
        stats.from_start += n;
        stats.discarded += n - passed;
        ++stats.batches;
        if (poller != nullptr) poller->after_shot();
    }
    stats.instructions += counts.instructions;
    stats.stepped_over += counts.stepped_over;
}

// One state per thread: a per-shot state sized for the program, or a batch.
auto shot_states(const CompiledModule &program) {
    // The seed 0 is never used for a shot, because for_each_shot_block overwrites rng before any
    // shot runs. The factory captures by reference and is called only within the same call.
    return [&program] { return std::make_unique<SchrodingerState>(state_for_program(program, uint64_t{0})); };
}

auto batch_states(const ShotRunner &runner) {
    return [&runner] { return std::make_unique<BatchState>(*runner.batch, runner.batch_width); };
}

// This is ceiling division. Widening the 32-bit shots first keeps the addition of kShotBlock - 1
// from overflowing, and one shot past a multiple of kShotBlock adds a block of one shot.
uint64_t num_shot_blocks(uint32_t shots) { return (uint64_t{shots} + kShotBlock - 1) / kShotBlock; }

// Threads a call's blocks run on: at most the runner's, one per block.
int shot_threads(const ShotRunner &runner, uint64_t blocks) {
    // One thread is used when blocks are off or there is a single block. Otherwise the count is
    // runner.threads, treated as at least 1 and capped at the number of blocks.
    if (!runner.shot_blocks || blocks < 2) {
        return 1;
    }
    return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(std::max(runner.threads, 1)), blocks));
}

// Calls body(state, thread, block, first_shot, count, poller) for the call's shots. Without shot blocks:
// once, with all shots, on one state drawing from `generator`, which then jumps once. With them: once per
// block; each thread owns one state whose generator is set, before a block, to `generator` advanced by
// `block` jumps, so what a block draws does not depend on the thread that runs it; `generator` then jumps
// past the blocks. Blocks are handed out in increasing order, so a thread only ever jumps forward. Only the
// calling thread polls (poller is null elsewhere). The first exception stops the remaining blocks and is
// rethrown on the calling thread. Each thread's state comes from make_state(), a pointer to anything with a
// generator `rng` (a SchrodingerState, or a BatchState for batched shots).
template <typename MakeState, typename Body>
void for_each_shot_block(const ShotRunner &runner, uint32_t shots, Xoshiro256PlusPlus &generator, int threads,
                         const SampleOptions &options, const MakeState &make_state, const Body &body) {
    // Without blocks the whole call draws from one stream. The generator then jumps once so that
    // the next call starts on a fresh stream.
    if (!runner.shot_blocks) {
        auto state = make_state();
        state->rng = generator;
        generator.jump();
        ShotPoller poller(options);
        body(*state, 0, uint64_t{0}, uint64_t{0}, shots, &poller);
        return;
    }
    const uint64_t blocks = num_shot_blocks(shots);
    // base keeps the stream of block 0. The generator is jumped once per block, so the next call
    // starts past every block's stream whatever the number of threads.
    const Xoshiro256PlusPlus base = generator;
    for (uint64_t b = 0; b < blocks; ++b) {
        generator.jump();
    }
    std::atomic<uint64_t> next_block{0};
    std::atomic<bool> stop{false};
    auto run_thread = [&](int thread) {
        auto state = make_state();
        ShotPoller poller(options);
        // cursor has had `at` jumps applied. Blocks arrive in increasing order, so reaching block
        // b takes only b - at more jumps. For example, a thread that gets blocks 2 and then 5
        // jumps twice, runs block 2, jumps three more times and runs block 5.
        Xoshiro256PlusPlus cursor = base;
        uint64_t at = 0;
        // stop is checked only between blocks, so a block already running on another thread
        // finishes before that thread quits.
        for (uint64_t b = next_block.fetch_add(1); b < blocks && !stop.load(std::memory_order_relaxed);
             b = next_block.fetch_add(1)) {
            for (; at < b; ++at) {
                cursor.jump();
            }
            state->rng = cursor;
            const uint64_t first = b * kShotBlock;
            // The last block may be short: with kShotBlock K and 2K + 1 shots, block 2 gets a
            // single shot.
            const auto count = static_cast<uint32_t>(std::min<uint64_t>(kShotBlock, shots - first));
            // Only thread 0 polls. In an OpenMP parallel region that is the calling thread, and on
            // the single-thread path run_thread(0) also runs on the caller.
            body(*state, thread, b, first, count, thread == 0 ? &poller : nullptr);
        }
    };
    if (threads <= 1) {
        // With one thread, no parallel region is opened, so an exception propagates straight to
        // the caller.
        run_thread(0);
        return;
    }
    // An exception must not leave the parallel region. Each thread therefore catches its own, the
    // critical section keeps only the first one, and stop tells the other threads to take no
    // further blocks.
    std::exception_ptr error;
#pragma omp parallel num_threads(threads)
    {
        try {
            run_thread(omp_get_thread_num());
        } catch (...) {
#pragma omp critical(quarvo_shot_block_error)
            {
                if (!error) {
                    error = std::current_exception();
                }
            }
            stop.store(true);
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace

// Every counter is summed except threads, which is a thread count rather than a quantity and so
// takes the maximum.
void ShotStats::add(const ShotStats &o) {
    shots += o.shots;
    from_start += o.from_start;
    from_snapshot += o.from_snapshot;
    final_state += o.final_state;
    discarded += o.discarded;
    discarded_early += o.discarded_early;
    instructions += o.instructions;
    stepped_over += o.stepped_over;
    threads = std::max(threads, o.threads);
    batches += o.batches;
}

uint8_t normalised_observable(const CompiledModule &program, const SchrodingerState &state, uint32_t j) {
    const uint8_t expected = j < program.expected_observables.size() && program.expected_observables[j] != 0;
    // The result is the recorded parity XOR the expected parity, so 1 means the observable differs
    // from what the program expects.
    return state.obs_record[j] ^ expected;
}

namespace {

constexpr int64_t kPollIntervalNs = 50'000'000;

int64_t coarse_now_ns() {
    timespec ts;
    // CLOCK_MONOTONIC_COARSE gives up resolution for a cheaper read. That is cheap enough for a
    // clock read after every shot or batch and precise enough against a 50 ms interval.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// poll_ is null when options has no poll callable. It points into options, which therefore must
// outlive the poller, as they do inside for_each_shot_block.
ShotPoller::ShotPoller(const SampleOptions &options) : poll_(options.poll ? &options.poll : nullptr) {
    if (poll_ != nullptr) last_ns_ = coarse_now_ns();
}

void ShotPoller::after_shot() {
    if (poll_ == nullptr) return;
    const int64_t now = coarse_now_ns();
    // The first poll comes no earlier than kPollIntervalNs after construction, and later polls
    // come no more often than once per interval.
    if (now - last_ns_ < kPollIntervalNs) return;
    last_ns_ = now;
    (*poll_)();
}

SampleBatch sample_shots(const ShotRunner &runner, uint32_t shots, Xoshiro256PlusPlus &generator,
                         const SampleOptions &options, const MakeShotFaults &make_faults, ShotStats &stats) {
    const CompiledModule &program = *runner.program;
    // stats is reset on every call, and shots is recorded even when it is zero.
    stats = ShotStats();
    stats.shots = shots;
    SampleBatch batch;
    if (shots == 0) {
        return batch;
    }
    const RowWriter rows(program, options);
    // Every buffer is zeroed and sized for all shots before any shot runs, so threads write into
    // fixed rows and nothing reallocates under them.
    if (options.measurements) batch.measurements = zeroed_rows<uint8_t>(shots, rows.meas_bytes);
    if (options.detectors) batch.detectors = zeroed_rows<uint8_t>(shots, rows.det_bytes);
    if (options.observables) batch.observables = zeroed_rows<uint8_t>(shots, rows.obs_bytes);
    if (options.exp_vals) batch.exp_vals = zeroed_rows<double>(shots, program.num_exp_vals);
    const ShotFaults start_shot = make_faults();
    // per_thread is indexed by the OpenMP thread number, which stays below threads.
    const int threads = shot_threads(runner, num_shot_blocks(shots));
    std::vector<ShotStats> per_thread(static_cast<size_t>(threads));
    // Blocks write disjoint rows, so they need no merging.
    if (runner.batch != nullptr) {
        const std::vector<uint8_t> flips = observable_flips(program);
        for_each_shot_block(runner, shots, generator, threads, options, batch_states(runner),
                            [&](BatchState &state, int thread, uint64_t, uint64_t first, uint32_t count,
                                ShotPoller *poller) {
                                sample_batched_block(options, rows, flips, state, first, count, poller, batch,
                                                     per_thread[static_cast<size_t>(thread)]);
                            });
    } else {
        for_each_shot_block(runner, shots, generator, threads, options, shot_states(program),
                            [&](SchrodingerState &state, int thread, uint64_t, uint64_t first, uint32_t count,
                                ShotPoller *poller) {
                                sample_block(options, rows, start_shot, runner, state, first, count, poller, batch,
                                             per_thread[static_cast<size_t>(thread)]);
                            });
    }
    for (const ShotStats &part : per_thread) {
        stats.add(part);
    }
    // threads is set after the merge, because add takes the maximum of per-thread values that were
    // never set.
    stats.threads = static_cast<uint64_t>(threads);
    return batch;
}

SurvivorBatch sample_surviving_shots(const ShotRunner &runner, uint32_t shots, Xoshiro256PlusPlus &generator,
                                     bool keep_records, const SampleOptions &options,
                                     const MakeShotFaults &make_faults, ShotStats &stats) {
    const CompiledModule &program = *runner.program;
    stats = ShotStats();
    stats.shots = shots;
    SurvivorBatch batch;
    batch.total_shots = shots;
    const uint32_t no = program.num_observables;
    // observable_ones is sized before the early return, so a caller always gets num_observables
    // counts.
    batch.observable_ones.assign(no, 0);  // one count per observable, shots or not
    if (shots == 0) {
        return batch;
    }
    const uint32_t ne = program.num_exp_vals;
    const RowWriter rows(program, options);
    // keep_records gates every kind of record. Expectation values also need the program to have
    // some.
    const KeptRecords keep{keep_records && options.measurements, keep_records && options.detectors,
                           keep_records && options.observables, keep_records && options.exp_vals && ne != 0};
    const bool any_kept = keep.meas || keep.dets || keep.obs || keep.exps;
    // Too large a reservation throws before any shot runs.
    check_allocation(saturating_mul(shots, (keep.meas ? rows.meas_bytes : 0) + (keep.dets ? rows.det_bytes : 0) +
                                               (keep.obs ? rows.obs_bytes : 0) + (keep.exps ? 8 * uint64_t{ne} : 0)),
                     "the survivor records of " + std::to_string(shots) + " shots");
    // These reservations serve the single-thread path, which appends straight into batch.
    if (keep.meas) batch.measurements.reserve(static_cast<size_t>(shots) * rows.meas_bytes);
    if (keep.dets) batch.detectors.reserve(static_cast<size_t>(shots) * rows.det_bytes);
    if (keep.obs) batch.observables.reserve(static_cast<size_t>(shots) * rows.obs_bytes);
    if (keep.exps) batch.exp_vals.reserve(static_cast<size_t>(shots) * ne);
    const ShotFaults start_shot = make_faults();

    const uint64_t blocks = num_shot_blocks(shots);
    const int threads = shot_threads(runner, blocks);
    std::vector<ShotStats> per_thread(static_cast<size_t>(threads));
    auto merge_stats = [&] {
        for (const ShotStats &part : per_thread) {
            stats.add(part);
        }
        stats.threads = static_cast<uint64_t>(threads);
    };
    const std::vector<uint8_t> flips = observable_flips(program);
    // Runs the shots of one block into `into`, batched or shot by shot as the runner says.
    auto run_blocks = [&](int block_threads, auto &&into) {
        if (runner.batch != nullptr) {
            for_each_shot_block(runner, shots, generator, block_threads, options, batch_states(runner),
                                [&](BatchState &state, int thread, uint64_t block, uint64_t, uint32_t count,
                                    ShotPoller *poller) {
                                    survivor_batched_block(rows, keep, flips, state, count, poller,
                                                           into(thread, block),
                                                           per_thread[static_cast<size_t>(thread)]);
                                });
        } else {
            for_each_shot_block(runner, shots, generator, block_threads, options, shot_states(program),
                                [&](SchrodingerState &state, int thread, uint64_t block, uint64_t, uint32_t count,
                                    ShotPoller *poller) {
                                    survivor_block(rows, keep, start_shot, runner, state, count, poller,
                                                   into(thread, block), per_thread[static_cast<size_t>(thread)]);
                                });
        }
    };
    if (threads <= 1) {
        // Shots run in order on the calling thread: straight into the result.
        run_blocks(1, [&](int, uint64_t) -> SurvivorBatch & { return batch; });
        merge_stats();
        return batch;
    }
    // Counters add up in any order; kept records are gathered per block and joined in block order.
    SurvivorBatch empty;
    empty.observable_ones.assign(no, 0);
    // With kept records there is one part per block, so joining the parts in index order restores
    // shot order whichever thread ran each block. With counters only, one part per thread is
    // enough. For example, 3 threads and 10 blocks give 10 parts when records are kept and 3 when
    // they are not.
    std::vector<SurvivorBatch> parts(any_kept ? blocks : static_cast<uint64_t>(threads), empty);
    run_blocks(threads, [&](int thread, uint64_t block) -> SurvivorBatch & {
        return parts[any_kept ? block : static_cast<uint64_t>(thread)];
    });
    merge_stats();
    for (SurvivorBatch &part : parts) {
        batch.passed_shots += part.passed_shots;
        batch.logical_errors += part.logical_errors;
        for (uint32_t j = 0; j < no; ++j) {
            batch.observable_ones[j] += part.observable_ones[j];
        }
        batch.measurements.insert(batch.measurements.end(), part.measurements.begin(), part.measurements.end());
        batch.detectors.insert(batch.detectors.end(), part.detectors.begin(), part.detectors.end());
        batch.observables.insert(batch.observables.end(), part.observables.begin(), part.observables.end());
        batch.exp_vals.insert(batch.exp_vals.end(), part.exp_vals.begin(), part.exp_vals.end());
        // Each part is released once it is joined, so at any time memory holds the growing result
        // plus only the parts not yet joined.
        part = SurvivorBatch();
    }
    return batch;
}

}  // namespace quarvo
