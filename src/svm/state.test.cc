/*
 * Checks SchrodingerState through its public fields: how construction sizes and aligns the buffer,
 * which ranks it refuses, seeding and reseeding, what a move leaves behind, what reset clears and
 * keeps, how a snapshot carries a shot into another state, and how scale_magnitude keeps gamma
 * times the amplitudes fixed. Every state comes from config, so the record sizes stay 3, 2, 1 and
 * 2, and only the rank, qubit count and seed vary.
 */
#include "svm/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

using namespace quarvo;

namespace {

// Fixes the record counts that the construction and reset tests check. A num_qubits of 0 leaves
// the qubit count to the state; the rows below show it raised to the peak rank, and to 1 at ranks
// 0 and 1.
StateConfig config(uint32_t peak_rank, uint32_t num_qubits = 0, uint64_t seed = 5) {
    StateConfig c;
    c.peak_rank = peak_rank;
    c.num_measurements = 3;
    c.num_qubits = num_qubits;
    c.num_detectors = 2;
    c.num_observables = 1;
    c.num_exp_vals = 2;
    c.seed = seed;
    return c;
}

}  // namespace

TEST(state, construction_sizes_and_buffer_placement) {
    struct Row {
        uint32_t peak_rank, num_qubits;
        uint64_t array_size, min_alloc, alignment;
        uint32_t expect_qubits;
        size_t frame_words;
    };
    // Rank 0 holds 1 amplitude of 16 bytes, rounded up to one 4096-byte page. Rank 16 holds
    // exactly 1 MiB, which is still page-rounded. Rank 17 reaches 2 MiB and gets 2 MiB alignment.
    // Frame words are the qubit count over 64, rounded up: 64 qubits take 1 word, 65 take 2 and
    // 130 take 3.
    const Row rows[] = {
        {0, 0, 1, 4096, 4096, 1, 1},
        {1, 0, 2, 4096, 4096, 1, 1},
        {8, 0, 256, 4096, 4096, 8, 1},
        {16, 130, 65536, 1 << 20, 4096, 130, 3},
        {17, 64, 131072, 2 << 20, 2 << 20, 64, 1},   // smallest rank on the huge-page path
        {18, 65, 262144, 4 << 20, 2 << 20, 65, 2},   // zeroed on the OpenMP team
    };
    for (const Row &row : rows) {
        SchrodingerState s(config(row.peak_rank, row.num_qubits));
        SCOPED_TRACE(row.peak_rank);
        EXPECT_EQ(s.array_size, row.array_size);
        EXPECT_EQ(s.alloc_bytes, row.min_alloc);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s.amplitudes) % row.alignment, 0u);
        EXPECT_EQ(s.num_qubits, row.expect_qubits);
        EXPECT_EQ(s.frame_x.size(), row.frame_words);
        EXPECT_EQ(s.frame_z.size(), row.frame_words);
        EXPECT_EQ(s.peak_rank, row.peak_rank);
        EXPECT_EQ(s.active_k, 0u);
        EXPECT_EQ(s.gamma, std::complex<double>(1.0, 0.0));
        EXPECT_EQ(s.amplitudes[0], std::complex<double>(1.0, 0.0));
        // The whole array, not just the active prefix, starts as amplitude 1 at index 0 and zero
        // elsewhere.
        for (uint64_t i = 1; i < s.array_size; ++i) {
            ASSERT_EQ(s.amplitudes[i], std::complex<double>(0.0, 0.0)) << i;
        }
        EXPECT_EQ(s.meas_record.size(), 3u);
        EXPECT_EQ(s.det_record.size(), 2u);
        EXPECT_EQ(s.obs_record.size(), 1u);
        EXPECT_EQ(s.exp_vals.size(), 2u);
        EXPECT_TRUE(s.has_exp_vals);
        EXPECT_EQ(s.next_noise_site, 0u);
        EXPECT_TRUE(s.forced_possible);
        EXPECT_EQ(s.dust_clamps, 0u);
        // Below rank 17 the buffer is under 2 MiB, so no huge-page mapping is expected; above that
        // the flag is left unchecked.
        if (row.peak_rank < 17) {
            EXPECT_FALSE(s.huge_mapped);
        }
    }
}

TEST(state, rejects_ranks_that_cannot_be_represented) {
    try {
        SchrodingerState s(config(63));
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "peak_rank >= 63 would cause undefined behavior in 1ULL << peak_rank");
    }
    // 16 * 2^62 bytes cannot be addressed; the state must refuse rather than wrap the byte count.
    EXPECT_THROW(SchrodingerState(config(62)), std::bad_alloc);
    // Rank 59 is the first that check_state_fits refuses without looking at memory. Its
    // StateTooLarge derives from std::bad_alloc, so it satisfies this check.
    EXPECT_THROW(SchrodingerState(config(59)), std::bad_alloc);
}

// reset with seed 99 on a state built with seed 7 must match a fresh seed-99 state step for step,
// so after reseeding the stream depends on the new seed alone.
TEST(state, same_seed_same_stream_and_reseed_restarts_it) {
    SchrodingerState a(config(2, 0, 99)), b(config(2, 0, 99)), c(config(2, 0, 7));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a.rng.next(), b.rng.next());
    }
    c.meas_record[1] = 1;
    c.reseed(99);
    SchrodingerState fresh(config(2, 0, 99));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(c.rng.next(), fresh.rng.next());
    }
    EXPECT_EQ(c.meas_record[1], 1);  // reseed touches nothing else
}

TEST(state, move_leaves_the_source_without_buffer) {
    SchrodingerState a(config(3));
    a.active_k = 2;
    a.dust_clamps = 4;
    a.next_noise_site = 9;
    a.log_prob = -1.5;
    a.forced_possible = false;
    const uint8_t forced[] = {1, 0, 1};
    a.forced_outcomes = forced;
    std::complex<double> *buffer = a.amplitudes;

    // The move hands over the buffer pointer itself, so b's amplitudes sit at a's old address.
    SchrodingerState b(std::move(a));
    EXPECT_EQ(b.amplitudes, buffer);
    EXPECT_EQ(b.active_k, 2u);
    EXPECT_EQ(b.array_size, 8u);
    EXPECT_EQ(b.forced_outcomes.size(), 3u);
    EXPECT_EQ(b.log_prob, -1.5);
    // The source is left with no buffer, zero sizes and rank, empty vectors, and log_prob and
    // forced_possible back at their starting values.
    EXPECT_EQ(a.amplitudes, nullptr);
    EXPECT_FALSE(a.huge_mapped);
    EXPECT_EQ(a.array_size, 0u);
    EXPECT_EQ(a.alloc_bytes, 0u);
    EXPECT_EQ(a.peak_rank, 0u);
    EXPECT_EQ(a.active_k, 0u);
    EXPECT_TRUE(a.meas_record.empty());
    EXPECT_TRUE(a.frame_x.empty());
    EXPECT_TRUE(a.forced_outcomes.empty());
    EXPECT_EQ(a.log_prob, 0.0);
    EXPECT_TRUE(a.forced_possible);
    EXPECT_EQ(a.dust_clamps, 4u);       // other scalars keep their values
    EXPECT_EQ(a.next_noise_site, 9u);

    // Rank 20 gives a 16 MiB buffer on the huge-page path, which this assignment gives up in
    // exchange for b's 8-amplitude buffer.
    SchrodingerState c(config(20));  // huge-page sized target released by the assignment
    c = std::move(b);
    EXPECT_EQ(c.amplitudes, buffer);
    EXPECT_EQ(c.peak_rank, 3u);
    SchrodingerState &same = c;
    c = std::move(same);  // self-assignment does nothing
    EXPECT_EQ(c.amplitudes, buffer);
}

TEST(state, reset_clears_the_shot_but_keeps_generator_and_counters) {
    struct Row {
        bool discarded;
        bool records_cleared;
    };
    // The discarded flag decides whether the measurement and detector records are zeroed: they are
    // kept in the first row and zeroed in the second. The observable record and the expectation
    // values are zeroed in both rows.
    for (const Row &row : {Row{false, false}, Row{true, true}}) {
        SchrodingerState s(config(3));
        s.active_k = 2;
        s.amplitudes[0] = {0.5, 0.0};
        s.amplitudes[3] = {0.0, 0.5};
        s.amplitudes[5] = {7.0, 7.0};  // beyond 2^active_k: stale, left alone
        s.frame_x[0] = 5;
        s.frame_z[0] = 6;
        s.gamma = {0.0, 2.0};
        s.discarded = row.discarded;
        s.meas_record = {1, 1, 0};
        s.det_record = {1, 0};
        s.obs_record = {1};
        s.exp_vals = {0.25, -1.0};
        s.dust_clamps = 3;
        s.next_noise_site = 4;
        s.forced_fault_mode = true;
        s.forced_noise_sites = {4, 6};
        s.forced_noise_cursor = 1;
        s.forced_readout_cursor = 2;
        s.log_prob = -2.0;
        s.forced_possible = false;
        const Xoshiro256PlusPlus rng = s.rng;

        s.reset();
        // Only the first 2^active_k = 4 entries are rewritten: index 0 goes back to 1 and index 3
        // to 0, while index 5 keeps its stale value.
        EXPECT_EQ(s.amplitudes[0], std::complex<double>(1.0, 0.0));
        EXPECT_EQ(s.amplitudes[3], std::complex<double>(0.0, 0.0));
        EXPECT_EQ(s.amplitudes[5], std::complex<double>(7.0, 7.0));
        EXPECT_EQ(s.frame_x[0], 0u);
        EXPECT_EQ(s.frame_z[0], 0u);
        EXPECT_EQ(s.active_k, 0u);
        EXPECT_EQ(s.gamma, std::complex<double>(1.0, 0.0));
        EXPECT_FALSE(s.discarded);
        EXPECT_EQ(s.meas_record[0], row.records_cleared ? 0 : 1);
        EXPECT_EQ(s.det_record[0], row.records_cleared ? 0 : 1);
        EXPECT_EQ(s.obs_record[0], 0);
        EXPECT_EQ(s.exp_vals[0], 0.0);
        EXPECT_EQ(s.dust_clamps, 3u);
        EXPECT_EQ(s.next_noise_site, 4u);
        // The forced-fault mode and its site list outlive the shot; only the two cursors rewind to
        // 0.
        EXPECT_TRUE(s.forced_fault_mode);
        EXPECT_EQ(s.forced_noise_sites.size(), 2u);
        EXPECT_EQ(s.forced_noise_cursor, 0u);
        EXPECT_EQ(s.forced_readout_cursor, 0u);
        EXPECT_EQ(s.log_prob, 0.0);
        EXPECT_TRUE(s.forced_possible);
        EXPECT_EQ(s.rng.s0, rng.s0);
        EXPECT_EQ(s.rng.s3, rng.s3);
    }
}

// A snapshot carries gamma, frame, active array, records and the discard flag into another state of the
// same program, eagerly or left pending; the target's generator and bookkeeping stay its own.
TEST(state, snapshot_restores_the_represented_state_and_records) {
    // 70 qubits need two 64-bit frame words, so frame_x and frame_z below fill both. Rank 3 gives
    // an 8-entry array, of which active_k = 2 uses 4.
    SchrodingerState s(config(3, 70, 1));
    s.active_k = 2;
    for (int i = 0; i < 4; ++i) {
        s.amplitudes[i] = {0.5 * i, -0.25 * i};
    }
    s.frame_x = {5, 2};
    s.frame_z = {6, 1};
    s.gamma = {0.0, 2.0};
    s.discarded = true;
    s.meas_record = {1, 0, 1};
    s.det_record = {0, 1};
    s.obs_record = {1};
    s.exp_vals = {0.25, -1.0};
    StateSnapshot snap;
    snap.take(s);
    EXPECT_EQ(snap.bytes(), snapshot_bytes(s));
    // The sum is 118 bytes. Its first term is the 4 active amplitudes of 16 bytes each, not the 8
    // entries the array holds.
    EXPECT_EQ(snap.bytes(), 4 * 16 + 2 * 16 + 3 + 2 + 1 + 2 * 8u);

    for (bool pending : {false, true}) {
        // Seed 2 gives t a different generator, and its index 7 lies beyond the 4 entries the
        // snapshot carries.
        SchrodingerState t(config(3, 70, 2));
        t.next_noise_site = 4;
        t.dust_clamps = 3;
        t.amplitudes[7] = {9.0, 9.0};
        const Xoshiro256PlusPlus rng = t.rng;
        EXPECT_FALSE(equal_states(s, t));
        pending ? snap.restore_pending(t) : snap.restore(t);
        EXPECT_TRUE(equal_states(s, t)) << pending;
        // A pending restore leaves pending_amplitudes set, yet equal_states already reports
        // equality before the amplitudes are taken.
        EXPECT_EQ(t.pending_amplitudes != nullptr, pending);
        EXPECT_TRUE(t.rng == rng);
        EXPECT_EQ(t.next_noise_site, 4u);
        EXPECT_EQ(t.dust_clamps, 3u);
        // Taking clears the pointer in both cases, and afterwards the active prefix matches s.
        t.take_pending_amplitudes();
        EXPECT_EQ(t.pending_amplitudes, nullptr);
        EXPECT_EQ(t.amplitudes[3], s.amplitudes[3]);
        EXPECT_EQ(t.amplitudes[7], std::complex<double>(9.0, 9.0));  // beyond 2^active_k: untouched
    }

    // One change at a time, compared in full and with the part that changed left out.
    struct Row {
        const char *change;
        void (*apply)(SchrodingerState &);
        StateComparison leave_out;
        bool equal_in_full, equal_leaving_out;
    };
    // Frame bit i%64 of word i/64 is qubit i. So frame_x[0] ^= 4 flips qubit 2 and frame_z[1] ^= 4
    // flips qubit 66; both lie at or above active_k = 2, are dormant, and are ignored when
    // dormant_frame is false. frame_x[0] ^= 2 flips qubit 1, which is active and is still
    // compared. Index 6 lies past the active prefix, so it never counts.
    const Row rows[] = {
        {"stale amplitude", [](SchrodingerState &t) { t.amplitudes[6] = {3.0, 0.0}; }, {}, true, true},
        {"record slot 1", [](SchrodingerState &t) { t.meas_record[1] ^= 1; }, {.except_slot = 1}, false, true},
        {"record slot 2", [](SchrodingerState &t) { t.meas_record[2] ^= 1; }, {.except_slot = 1}, false, false},
        {"dormant frame bit", [](SchrodingerState &t) { t.frame_z[1] ^= 4; }, {.dormant_frame = false}, false, true},
        {"dormant bit 2", [](SchrodingerState &t) { t.frame_x[0] ^= 4; }, {.dormant_frame = false}, false, true},
        {"active frame bit", [](SchrodingerState &t) { t.frame_x[0] ^= 2; }, {.dormant_frame = false}, false, false},
        {"amplitude", [](SchrodingerState &t) { t.amplitudes[3] = {0.0, 1.0}; }, {.amplitudes = false}, false, true},
        {"gamma", [](SchrodingerState &t) { t.gamma = -t.gamma; }, {1, false, false}, false, false},
        {"detector", [](SchrodingerState &t) { t.det_record[0] ^= 1; }, {1, false, false}, false, false},
        {"observable", [](SchrodingerState &t) { t.obs_record[0] ^= 1; }, {1, false, false}, false, false},
        {"exp_val", [](SchrodingerState &t) { t.exp_vals[1] = 0.5; }, {1, false, false}, false, false},
        {"discarded", [](SchrodingerState &t) { t.discarded = false; }, {1, false, false}, false, false},
        {"active axes", [](SchrodingerState &t) { t.active_k = 1; }, {1, false, false}, false, false},
    };
    for (const Row &row : rows) {
        SchrodingerState t(config(3, 70, 2));
        snap.restore(t);
        row.apply(t);
        EXPECT_EQ(equal_states(s, t), row.equal_in_full) << row.change;
        EXPECT_EQ(equal_states(s, t, row.leave_out), row.equal_leaving_out) << row.change;
    }
}

// Rank 19 is at or above kParallelRank = 18, so zeroing the fully active 2^19 prefix runs on the
// OpenMP team; every entry past index 0 must still come out zero.
TEST(state, reset_zeroes_a_large_active_prefix_on_the_team) {
    SchrodingerState s(config(19));
    s.active_k = 19;
    for (uint64_t i = 0; i < s.array_size; ++i) {
        s.amplitudes[i] = {1.0, -1.0};
    }
    s.reset();
    EXPECT_EQ(s.amplitudes[0], std::complex<double>(1.0, 0.0));
    for (uint64_t i = 1; i < s.array_size; ++i) {
        ASSERT_EQ(s.amplitudes[i], std::complex<double>(0.0, 0.0)) << i;
    }
}

TEST(state, scale_magnitude_rebalances_only_outside_the_safe_range) {
    struct Row {
        std::complex<double> gamma;
        double s;
        bool rebalanced;
    };
    // Rebalancing happens when |gamma|^2 leaves [1e-200, 1e200]. For example, 3e100 - 4e100i has
    // |gamma| = 5e100 and |gamma|^2 = 2.5e201, while 1e-90 gives 1e-180 and stays.
    const Row rows[] = {
        {{1.0, 0.0}, 0.5, false},
        {{0.0, 0.0}, 3.0, false},        // |gamma|^2 = 0: only the multiplication
        {{1e-101, 1e-101}, 0.5, true},   // |gamma|^2 below 1e-200
        {{3e100, -4e100}, 2.0, true},    // above 1e200
        {{1e-90, 0.0}, 1.0, false},      // inside the range
    };
    for (const Row &row : rows) {
        SchrodingerState s(config(2));
        s.active_k = 2;
        const std::complex<double> amps[4] = {{0.5, 0.0}, {0.0, 0.5}, {-0.5, 0.0}, {0.25, 0.25}};
        for (int i = 0; i < 4; ++i) {
            s.amplitudes[i] = amps[i];
        }
        s.gamma = row.gamma;
        s.scale_magnitude(row.s);
        const std::complex<double> product = row.gamma * row.s;
        if (row.rebalanced) {
            // A rebalanced gamma ends at magnitude 1, with its size moved into the amplitudes.
            EXPECT_NEAR(std::abs(s.gamma), 1.0, 1e-15);
        } else {
            EXPECT_EQ(s.gamma, product);
        }
        for (int i = 0; i < 4; ++i) {
            // The represented amplitudes gamma * v never change.
            const std::complex<double> want = product * amps[i];
            const std::complex<double> got = s.gamma * s.amplitudes[i];
            // The 1e-300 absolute term covers the gamma = 0 row, where every wanted value is
            // exactly 0.
            EXPECT_LE(std::abs(got - want), 1e-15 * std::abs(want) + 1e-300);
        }
    }
}
