/*
 * Checks the batched interpreter against per-shot references: the 64 by 64 bit transpose, the
 * shot-row writer against write_record_row, BatchState runs against SchrodingerState runs,
 * post-selection's live bits, batch_refusal's verdicts and the per-site fault draws. Batch records
 * are bit columns: each record row holds one bit per shot in ctx.words words, read back with
 * bit_of. Each batch test builds a BatchProgram, then a BatchState of some width, seeds its rng,
 * calls start(count) for a context and runs build.batch on it. replace_faults, where used, goes
 * between start and build.batch.
 */
#include "svm/batch_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "hir/trace.h"
#include "sampling/program_state.h"
#include "sampling/record_probabilities.h"
#include "sampling/record_rows.h"
#include "svm/dispatch.h"
#include "svm/each_build.test.h"
#include "svm/noise_sites.h"
#include "svm/state.h"

namespace quarvo {
namespace {

// Parses, traces and lowers text with postselect passed through to lower;
// postselection_clears_live_shots passes {1, 0}, which makes the first of its two detectors a
// post-selection check.
CompiledModule compile_text(const std::string &text, std::vector<uint8_t> postselect = {}) {
    return lower(trace(parse(text)), postselect, {});
}

// Advances s and returns its next pseudo-random word, used only to fill test data.
uint64_t next_bits(uint64_t &s) { return splitmix64_next(s); }

// Reads bit s of a row of words: word s / 64, bit s % 64; for example, s = 70 reads bit 6 of
// row[1].
bool bit_of(const uint64_t *row, uint32_t s) { return ((row[s / 64] >> (s % 64)) & 1) != 0; }

TEST(BatchRows, transpose_turns_rows_into_columns) {
    uint64_t seed = 1;
    uint64_t block[64], original[64];
    for (uint64_t &w : original) w = next_bits(seed);
    std::copy(original, original + 64, block);
    transpose_bits_64(block);
    for (uint32_t i = 0; i < 64; ++i) {
        for (uint32_t j = 0; j < 64; ++j) {
            // After the transpose, bit i of word j must equal bit j of original word i, for every
            // one of the 4096 pairs.
            ASSERT_EQ((block[j] >> i) & 1, (original[i] >> j) & 1) << i << "," << j;
        }
    }
}

// Every shot row, packed and unpacked, selected or not, with flips: as record_rows.h writes the bits.
TEST(BatchRows, shot_rows_match_the_per_shot_layouts) {
    // Row counts fall under, at, and over one 64-bit word, and shot counts leave partial words;
    // words = 4 holds 256 shots, the largest count.
    for (uint32_t num_rows : {1u, 7u, 64u, 70u, 131u}) {
        for (uint32_t count : {1u, 63u, 200u, 256u}) {
            const uint32_t words = 4;
            // Gives each case its own seed; for example, 7 rows and 63 shots seed 7063.
            uint64_t seed = num_rows * 1000 + count;
            std::vector<uint64_t> rows(uint64_t{num_rows} * words), select(words);
            for (uint64_t &w : rows) w = next_bits(seed);
            for (uint64_t &w : select) w = next_bits(seed);
            std::vector<uint8_t> flip(num_rows);
            for (uint32_t r = 0; r < num_rows; ++r) flip[r] = r % 3 == 0;
            for (bool packed : {false, true}) {
                // nullptr keeps every shot; select.data() keeps only the shots whose select bit is
                // set.
                const uint64_t *const selections[] = {nullptr, select.data()};
                for (const uint64_t *sel : selections) {
                    const size_t bytes = record_row_bytes(num_rows, packed);
                    // One spare byte past count * bytes, filled with 0xAA, catches any write
                    // beyond the rows reported as written.
                    std::vector<uint8_t> out(count * bytes + 1, 0xAA), expected;
                    const uint32_t written =
                        write_shot_rows(rows.data(), num_rows, words, count, sel, flip.data(), packed, out.data(), bytes);
                    std::vector<uint8_t> bits(num_rows), row(bytes);
                    // Builds the reference shot by shot: a skipped shot writes nothing, and a kept
                    // shot's bits are its column of rows XOR each row's flip, laid out by
                    // write_record_row.
                    for (uint32_t s = 0; s < count; ++s) {
                        if (sel != nullptr && !bit_of(sel, s)) continue;
                        for (uint32_t r = 0; r < num_rows; ++r) bits[r] = bit_of(rows.data() + r * words, s) ^ flip[r];
                        write_record_row(bits.data(), num_rows, packed, row.data());
                        expected.insert(expected.end(), row.begin(), row.end());
                    }
                    // written counts only the kept shots, so written * bytes must equal the
                    // reference's length.
                    ASSERT_EQ(written * bytes, expected.size());
                    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
                        << num_rows << " rows, " << count << " shots, packed " << packed;
                    EXPECT_EQ(out[written * bytes], 0xAA);  // nothing past the rows written
                }
            }
        }
    }
}

// The three records of one shot, one byte per bit, so per-shot and batch results compare with ==.
struct ShotRecords {
    std::vector<uint8_t> meas, det, obs;
};

// Keeps only the first num_measurements slots of meas_record; the detector and observable records
// are copied whole.
ShotRecords per_shot_records(const CompiledModule &program, SchrodingerState &state) {
    return {std::vector<uint8_t>(state.meas_record.begin(), state.meas_record.begin() + program.num_measurements),
            state.det_record, state.obs_record};
}

// Gathers shot s's column from the batch records, in which each measurement, detector and
// observable owns ctx.words consecutive words.
ShotRecords batch_records(const CompiledModule &program, const BatchContext &ctx, uint32_t s) {
    ShotRecords r;
    for (uint32_t m = 0; m < program.num_measurements; ++m) r.meas.push_back(bit_of(ctx.meas_record + m * ctx.words, s));
    for (uint32_t d = 0; d < program.num_detectors; ++d) r.det.push_back(bit_of(ctx.det_record + d * ctx.words, s));
    for (uint32_t o = 0; o < program.num_observables; ++o) r.obs.push_back(bit_of(ctx.obs_record + o * ctx.words, s));
    return r;
}

// Deterministic Clifford programs: every gate's frame rule, dormant measurements, resets with their
// feedback, detectors and observables. Every shot of every batch width gives the per-shot records.
const char *kDeterministic[] = {
    "X 0\nH 1\nS 1\nS 1\nH 1\nCX 0 2\nSWAP 2 3\nCZ 0 1\nH 0\nS_DAG 0\nS_DAG 0\nH 0\nM 0 1 2 3\n"
    "DETECTOR rec[-1] rec[-2]\nDETECTOR rec[-4]\nOBSERVABLE_INCLUDE(0) rec[-3] rec[-4]\n",
    // Resets: a random dormant outcome and its correction, through feedback.
    "H 0\nR 0\nM 0\nH 1\nS 1\nRX 1\nMX 1\nH 2\nRY 2\nMY 2\nX 3\nMR 3\nM 3\nDETECTOR rec[-1]\n"
    "DETECTOR rec[-2]\nOBSERVABLE_INCLUDE(1) rec[-3] rec[-4]\n",
};

TEST_EACH_BUILD(BatchedInterpreter, deterministic_programs_give_the_per_shot_records) {
    for (const char *text : kDeterministic) {
        SCOPED_TRACE(text);
        const CompiledModule program = compile_text(text);
        // An empty refusal means the program can run batched at width 64.
        ASSERT_EQ(batch_refusal(program, 64), "");
        SchrodingerState state = state_for_program(program, uint64_t{3});
        // The reference shot draws its first noise site before running; since the programs are
        // deterministic, its records are what every batch shot must give.
        draw_first_noise_site(program, state);
        build.run(program, state);
        const ShotRecords expected = per_shot_records(program, state);
        const BatchProgram bp(program);
        for (uint32_t width : {64u, 256u, 512u}) {
            BatchState batch(bp, width);
            // Seeds the batch generator from the width; with deterministic programs, the records
            // must not depend on the seed.
            batch.rng.seed_from(width);
            // count = width - 5 leaves the batch's last shots unused, so the final word is
            // partial.
            for (uint32_t count : {width, width - 5}) {
                const BatchContext &ctx = batch.start(count);
                build.batch(ctx);
                for (uint32_t s = 0; s < count; ++s) {
                    const ShotRecords got = batch_records(program, ctx, s);
                    ASSERT_EQ(got.meas, expected.meas) << "shot " << s << " of " << width;
                    ASSERT_EQ(got.det, expected.det) << "shot " << s;
                    ASSERT_EQ(got.obs, expected.obs) << "shot " << s;
                }
            }
        }
    }
}

// A repetition-code memory with single-channel noise everywhere (after resets, gates and before
// measurements): one forced fault per shot, at a different site in each shot, gives the per-shot
// forced run's detectors and observables (the detectors are deterministic given the fault).
const char *kMemory =
    "R 0 1 2 3 4\nX_ERROR(0.01) 0 1 2 3 4\n"
    "REPEAT 2 {\nCX 0 1 2 3\nZ_ERROR(0.01) 0 1 2 3\nCX 2 1 4 3\nX_ERROR(0.02) 1 3\nY_ERROR(0.01) 0 2 4\n"
    "MR 1 3\nDETECTOR rec[-1]\nDETECTOR rec[-2]\n}\n"
    "X_ERROR(0.03) 0 2 4\nM 0 2 4\nDETECTOR rec[-1] rec[-2] rec[-4]\nDETECTOR rec[-2] rec[-3] rec[-5]\n"
    "OBSERVABLE_INCLUDE(0) rec[-1]\n";

TEST_EACH_BUILD(BatchedInterpreter, forced_single_faults_give_the_per_shot_records) {
    const CompiledModule program = compile_text(kMemory);
    ASSERT_EQ(batch_refusal(program, 64), "");
    // Counts the memory's noise sites; more than 20 ensures many shots each carry a fault at a
    // different site.
    const uint32_t sites = static_cast<uint32_t>(program.constant_pool.noise_sites.size());
    ASSERT_GT(sites, 20u);
    const BatchProgram bp(program);
    BatchState batch(bp, 64);
    batch.rng.seed_from(9);
    const BatchContext &ctx = batch.start(64);
    std::vector<uint64_t> keys;
    // Each key packs a site into the high 32 bits and a shot into the low 32 bits, so shot s is
    // faulted at site s; for example, site 3 in shot 3 is 3 << 32 | 3. At most 64 shots fit the
    // batch.
    for (uint32_t s = 0; s < sites && s < 64; ++s) keys.push_back(uint64_t{s} << 32 | s);
    std::sort(keys.begin(), keys.end());
    // The keys, sorted into site order as start's own faults are, replace the faults start drew,
    // before the batch runs.
    batch.replace_faults(keys);
    build.batch(ctx);
    for (uint32_t s = 0; s < sites && s < 64; ++s) {
        SchrodingerState state = state_for_program(program, uint64_t{s});
        // The reference runs in forced-fault mode with next_noise_site = s, so site s is where its
        // fault falls; only detectors and observables are compared.
        state.forced_fault_mode = true;
        state.next_noise_site = s;
        build.run(program, state);
        const ShotRecords expected = per_shot_records(program, state);
        const ShotRecords got = batch_records(program, ctx, s);
        EXPECT_EQ(got.det, expected.det) << "fault at site " << s;
        EXPECT_EQ(got.obs, expected.obs) << "fault at site " << s;
    }
}

// Post-selection clears the live bit of the shots whose check fails, and the batch ends once none is left.
TEST_EACH_BUILD(BatchedInterpreter, postselection_clears_live_shots) {
    // The first detector reads a measurement taken after H, so roughly half the shots fail its
    // check; the second reads qubit 1 after X.
    const CompiledModule program = compile_text("H 0\nM 0\nDETECTOR rec[-1]\nX 1\nM 1\nDETECTOR rec[-1]\n", {1, 0});
    ASSERT_EQ(batch_refusal(program, 64), "");
    const BatchProgram bp(program);
    BatchState batch(bp, 128);
    batch.rng.seed_from(4);
    // start(100) in a width-128 batch: shots 100 to 127 must never be live.
    const BatchContext &ctx = batch.start(100);
    build.batch(ctx);
    for (uint32_t s = 0; s < 128; ++s) {
        const bool outcome = bit_of(ctx.meas_record, s);
        // A shot stays live only when it lies below count and its first outcome is 0.
        EXPECT_EQ(bit_of(ctx.live, s), s < 100 && !outcome) << s;
        EXPECT_FALSE(bit_of(ctx.det_record, s));  // a post-selection check records 0
    }
    // Every shot fails: the run stops at the check, before the second measurement.
    const CompiledModule failing = compile_text("X 0\nM 0\nDETECTOR rec[-1]\nX 1\nM 1\nDETECTOR rec[-1]\n", {1, 0});
    const BatchProgram fp(failing);
    BatchState doomed(fp, 64);
    SpanCounts counts;
    // Passing a SpanCounts makes the run count the instructions it executes; fewer than the
    // bytecode's length shows the run stopped at the check.
    const BatchContext &c = doomed.start(64, &counts);
    build.batch(c);
    // live[0] holds the live bits of all 64 shots, and every one must be cleared.
    EXPECT_EQ(c.live[0], 0u);
    EXPECT_LT(counts.instructions, failing.bytecode.size());
}

// Array programs are batched; a forced copy's opcodes are not, nor planes past kMaxBatchArrayBytes.
TEST(BatchedInterpreter, refuses_what_it_cannot_batch) {
    // Depolarising noise and readout noise on a Clifford program are accepted at width 512.
    EXPECT_EQ(batch_refusal(compile_text("H 0\nDEPOLARIZE1(0.1) 0\nM(0.1) 0\n"), 512), "");
    const CompiledModule t_program = compile_text("H 0 1\nT 0 1\nCX 0 1\nDEPOLARIZE1(0.1) 0\nM 0 1\n");
    EXPECT_EQ(batch_refusal(t_program, 512), "");
    // A forced copy's refusal names running shot by shot.
    EXPECT_NE(batch_refusal(forced_copy(t_program), 64).find("shot by shot"), std::string::npos);
    std::string wide = "H";
    for (int q = 0; q < 20; ++q) wide += " " + std::to_string(q);
    // wide applies H, then T, then M to qubits 0 to 19; its array exceeds the size limit, so the
    // refusal names MiB.
    wide += "\nT" + wide.substr(1) + "\nM" + wide.substr(1) + "\n";
    EXPECT_NE(batch_refusal(compile_text(wide), 64).find("MiB"), std::string::npos);
}

}  // namespace
}  // namespace quarvo

namespace quarvo {
namespace {

// Each site faults in a shot with its own probability (1 - e^-hazard, the per-shot rule), zero-probability
// sites never, and no shot past the batch's count: per-site counts over many batches within 5 sigma.
TEST(BatchFaults, each_site_faults_with_its_probability) {
    std::string text = "R 0 1 2\n";
    const double probs[] = {0.3, 0.0, 0.01, 0.2, 0.0, 0.05, 0.5, 0.001, 0.1, 0.0};
    // Each X_ERROR line on qubit 0 is one noise site, zero probabilities included, followed by a
    // single measurement.
    for (double p : probs) text += "X_ERROR(" + std::to_string(p) + ") 0\n";
    text += "M 0\n";
    const CompiledModule program = compile_text(text);
    ASSERT_EQ(program.constant_pool.noise_sites.size(), std::size(probs));
    const BatchProgram bp(program);
    BatchState batch(bp, 256);
    batch.rng.seed_from(17);
    std::vector<uint64_t> counts(std::size(probs), 0);
    const uint32_t batches = 2000, count = 200;
    for (uint32_t b = 0; b < batches; ++b) {
        const BatchContext &ctx = batch.start(count);
        // ctx.faults holds the num_faults keys that start drew, with the site in the high 32 bits
        // and the shot in the low 32 bits.
        for (uint64_t i = 0; i < ctx.num_faults; ++i) {
            const uint64_t key = ctx.faults[i];
            ASSERT_LT(static_cast<uint32_t>(key), count);
            if (i > 0) ASSERT_LT(ctx.faults[i - 1], key);  // site order, each (site, shot) once
            ++counts[key >> 32];
        }
    }
    // 2000 batches of 200 give 400000 shots; for example, a site at 0.01 expects 4000 faults, with
    // a tolerance of 5 * sqrt(4000 * 0.99), about 315.
    const double shots = double{batches} * count;
    for (size_t s = 0; s < std::size(probs); ++s) {
        const double expected = shots * probs[s];
        // The 1e-9 term makes a zero-probability site pass only with exactly zero faults.
        EXPECT_LE(std::abs(static_cast<double>(counts[s]) - expected), 5 * std::sqrt(expected * (1 - probs[s])) + 1e-9)
            << "site " << s;
    }
}

}  // namespace
}  // namespace quarvo
