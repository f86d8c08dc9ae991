#include "sampling/k_fault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "hir/trace.h"
#include "sampling/record_rows.h"
#include "svm/state.h"

namespace quarvo {
namespace {

CompiledModule compile_text(const std::string &text) { return lower(trace(parse(text))); }

std::string message_of(const std::vector<double> &p, uint32_t k) {
    try {
        validate_k_stratum(p, k);
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "";
}

TEST(KFault, ValidationMessages) {
    const std::vector<double> ten = {0, 0, 0.1, 0, 0, 0.2, 0, 0, 0, 0};
    struct Case {
        std::vector<double> p;
        uint32_t k;
        std::string message;
    };
    const Case cases[] = {
        {{0.1, 0.1, 0.1, 0.1, 0.1}, 6, "k (6) exceeds total fault sites (5)"},
        {{1.0}, 0, "k-fault stratum k=0 has zero probability mass (1 sites have p=1, 0 sites have p=0)"},
        {ten, 3, "k-fault stratum k=3 has zero probability mass (0 sites have p=1, 8 sites have p=0)"},
        {ten, 2, ""},
        {{1.0, 0.5, 0.0}, 1, ""},
        {{1.0, 0.5, 0.0}, 3, "k-fault stratum k=3 has zero probability mass (1 sites have p=1, 1 sites have p=0)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(message_of(c.p, c.k), c.message);
    }
}

TEST(KFault, OddsWeightsAverageOneAndTableHoldsSymmetricSums) {
    const std::vector<double> w = odds_weights({0.5, 2.0 / 3.0, 0.75, -1.0});  // odds 1, 2, 3, 0
    ASSERT_EQ(w.size(), 4u);
    EXPECT_NEAR(w[0] * 6 / 4, 1.0, 1e-15);
    EXPECT_NEAR(w[1] / w[0], 2.0, 1e-12);
    EXPECT_NEAR(w[2] / w[0], 3.0, 1e-12);
    EXPECT_EQ(w[3], 0.0);
    EXPECT_NEAR(odds_weights({1.0, 0.5})[0] / odds_weights({1.0, 0.5})[1], 1000799917193442.5, 1.0);

    const std::vector<double> table = build_symmetric_sum_table({1, 2, 3}, 2);  // rows i = 0..3, stride 3
    const std::vector<double> want = {1, 6, 11, 1, 5, 6, 1, 3, 0, 1, 0, 0};
    EXPECT_EQ(table, want);
}

// Every shot has exactly k faults, on the right lists, and a fixed seed reproduces the draws.
TEST(KFault, DrawsExactlyKSitesSplitIntoNoiseAndReadout) {
    for (bool equal : {true, false}) {
        std::vector<double> p(12, 0.01);
        if (!equal) {
            for (size_t i = 0; i < p.size(); ++i) p[i] = 0.001 * (i + 1);
        }
        for (uint32_t k : {0u, 1u, 5u, 12u}) {
            FaultDrawTables a = build_fault_draw_tables(p, 7, k);
            FaultDrawTables b = build_fault_draw_tables(p, 7, k);
            EXPECT_EQ(a.use_permutation, equal);
            StateConfig config;
            config.seed = 11;
            SchrodingerState s(config), t(config);
            for (int shot = 0; shot < 200; ++shot) {
                draw_forced_faults(s, a);
                draw_forced_faults(t, b);
                ASSERT_EQ(s.forced_noise_sites.size() + s.forced_readout_entries.size(), k);
                ASSERT_TRUE(std::is_sorted(s.forced_noise_sites.begin(), s.forced_noise_sites.end()));
                ASSERT_TRUE(std::is_sorted(s.forced_readout_entries.begin(), s.forced_readout_entries.end()));
                for (uint32_t site : s.forced_noise_sites) ASSERT_LT(site, 7u);
                for (uint32_t entry : s.forced_readout_entries) ASSERT_LT(entry, 5u);
                ASSERT_TRUE(s.forced_fault_mode);
                ASSERT_EQ(s.next_noise_site, s.forced_noise_sites.empty() ? 0xFFFFFFFFu : s.forced_noise_sites[0]);
                ASSERT_EQ(s.forced_noise_cursor, s.forced_noise_sites.empty() ? 0u : 1u);
                ASSERT_EQ(s.forced_noise_sites, t.forced_noise_sites);
                ASSERT_EQ(s.forced_readout_entries, t.forced_readout_entries);
            }
        }
    }
}

// A certain site among many nearly impossible ones puts the symmetric sums below the double range; the
// log-domain table keeps the draw exact: the certain site always fires, the others are equally likely.
TEST(KFault, LogDomainTableKeepsExtremeWeightsExact) {
    std::vector<double> p(400, 1e-12);
    p[0] = 1.0;
    const uint32_t k = 14;
    FaultDrawTables tables = build_fault_draw_tables(p, 400, k);
    ASSERT_FALSE(tables.use_permutation);
    ASSERT_TRUE(tables.log_domain);
    StateConfig config;
    config.seed = 3;
    SchrodingerState s(config);
    std::vector<int> hits(400, 0);
    const int shots = 3000;
    for (int shot = 0; shot < shots; ++shot) {
        draw_forced_faults(s, tables);
        ASSERT_EQ(s.forced_noise_sites.size(), k);
        ASSERT_EQ(s.forced_noise_sites[0], 0u);
        for (uint32_t site : s.forced_noise_sites) hits[site]++;
    }
    const double expected = shots * (k - 1) / 399.0;  // about 98 per site
    double chi2 = 0;
    for (int i = 1; i < 400; ++i) chi2 += (hits[i] - expected) * (hits[i] - expected) / expected;
    EXPECT_LT(chi2, 399 + 6 * std::sqrt(2 * 399.0));  // mean 398, sd 28
}

// Sites whose odds weights underflow to 0 after rescaling can still fire: the table goes to the log
// domain, where they keep their (equal) share.
TEST(KFault, UnderflowingOddsKeepTheirSites) {
    const std::vector<double> p = {5e-324, 5e-324, 0.9999999999999999, 0.9999999999999999};
    FaultDrawTables tables = build_fault_draw_tables(p, 4, 3);
    ASSERT_TRUE(tables.log_domain);
    StateConfig config;
    config.seed = 9;
    SchrodingerState s(config);
    int first = 0;
    for (int shot = 0; shot < 400; ++shot) {
        draw_forced_faults(s, tables);
        ASSERT_EQ(s.forced_noise_sites.size(), 3u);
        ASSERT_EQ(s.forced_noise_sites[1], 2u);
        first += s.forced_noise_sites[0] == 0;
    }
    EXPECT_GT(first, 140);  // binomial(400, 1/2): mean 200, sd 10
    EXPECT_LT(first, 260);
}

TEST(KFault, SiteProbabilitiesListNoiseSitesThenReadoutEntries) {
    const CompiledModule program = compile_text(
        "X_ERROR(0.125) 0\nDEPOLARIZE1(0.3) 1\nPAULI_CHANNEL_1(0.01, 0.02, 0.04) 0\nM(0.25) 0 1\n");
    const std::vector<double> p = noise_site_probabilities(program);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_DOUBLE_EQ(p[0], 0.125);
    EXPECT_NEAR(p[1], 0.3, 1e-15);
    EXPECT_NEAR(p[2], 0.07, 1e-15);
    EXPECT_EQ(p[3], 0.25);
    EXPECT_EQ(p[4], 0.25);
    EXPECT_TRUE(noise_site_probabilities(compile_text("H 0\nM 0\n")).empty());
}

// Every fault site flips its own record bit (X flips on qubits 0-5, readout flips on qubits 6-7), so each
// row has exactly k ones.
TEST(KFault, SampleKRowsCarryExactlyKFaults) {
    // The last two: a subnormal site (u * p rounds up to p half the time) and sites whose rescaled odds
    // underflow to 0 next to sites near certainty.
    for (const char *noise : {"X_ERROR(0.01) 0 1 2 3 4 5\n", "X_ERROR(0.01) 0 1 2 3\nX_ERROR(0.02) 4 5\n",
                              "X_ERROR(0.01) 0 1 2 3 4\nX_ERROR(5e-324) 5\n",
                              "X_ERROR(1e-300) 0 1\nX_ERROR(0.9999999999999999) 2 3 4\nX_ERROR(5e-324) 5\n"}) {
        const CompiledModule program =
            compile_text(std::string(noise) + "M 0 1 2 3 4 5\nM(0.01) 6 7\nDETECTOR rec[-1]\n");
        for (uint32_t k : {0u, 1u, 3u, 8u}) {
            const SampleBatch batch = sample_k(program, 300, k, 5);
            ASSERT_EQ(batch.measurements.size(), 300u * 8);
            ASSERT_EQ(batch.detectors.size(), 300u);
            for (size_t row = 0; row < 300; ++row) {
                uint32_t ones = 0;
                for (size_t j = 0; j < 8; ++j) ones += batch.measurements[row * 8 + j];
                ASSERT_EQ(ones, k) << noise << " k=" << k;
                ASSERT_EQ(batch.detectors[row], batch.measurements[row * 8 + 7]);
            }
        }
        EXPECT_THROW(sample_k(program, 1, 9, 1), std::invalid_argument);
        EXPECT_TRUE(sample_k(program, 0, 9, 1).measurements.empty());  // no shots: nothing to validate
    }
}

TEST(KFault, SurvivorsCountPostSelection) {
    // One flip on qubit 0 fails the post-selected detector; k = 1 on 2 equal sites fails half the shots.
    const std::vector<uint8_t> mask = {1};
    const CompiledModule program =
        lower(trace(parse("X_ERROR(0.1) 0 1\nM 0 1\nDETECTOR rec[-2]\nOBSERVABLE_INCLUDE(0) rec[-1]\n")), mask);
    const SurvivorBatch b = sample_k_survivors(program, 2000, 1, 9, true);
    EXPECT_EQ(b.total_shots, 2000u);
    EXPECT_NEAR(b.passed_shots, 1000.0, 5 * std::sqrt(500.0));
    EXPECT_EQ(b.logical_errors, b.passed_shots);  // survivors flipped qubit 1
    EXPECT_EQ(b.observables.size(), b.passed_shots);
    const SurvivorBatch two = sample_k_survivors(program, 100, 2, 9, false);
    EXPECT_EQ(two.passed_shots, 0u);
    EXPECT_TRUE(two.measurements.empty());
}

// The record options of `sample` apply unchanged: bit-packed rows are the packed plain rows of the same
// seed, skipped arrays stay empty, and an exception from the poll stops the call.
TEST(KFault, SamplersTakeTheRecordOptionsOfSample) {
    const CompiledModule program = compile_text(
        "X_ERROR(0.1) 0 1 2 3 4\nX_ERROR(0.2) 5 6 7 8\nM 0 1 2 3 4 5 6 7 8\nDETECTOR rec[-1]\nDETECTOR rec[-2]\n"
        "OBSERVABLE_INCLUDE(0) rec[-3]\n");
    SampleOptions packed;
    packed.bit_packed = true;
    const SampleBatch plain = sample_k(program, 200, 3, 4);
    const SampleBatch bits = sample_k(program, 200, 3, 4, packed);
    const SurvivorBatch kept = sample_k_survivors(program, 200, 3, 4, true, packed);
    ASSERT_EQ(bits.measurements.size(), 200u * 2);
    ASSERT_EQ(bits.detectors.size(), 200u);
    for (size_t row = 0; row < 200; ++row) {
        uint8_t want[2];
        write_record_row(plain.measurements.data() + row * 9, 9, true, want);
        EXPECT_EQ(bits.measurements[row * 2], want[0]);
        EXPECT_EQ(bits.measurements[row * 2 + 1], want[1]);
        write_record_row(plain.detectors.data() + row * 2, 2, true, want);
        EXPECT_EQ(bits.detectors[row], want[0]);
    }
    EXPECT_EQ(kept.measurements, bits.measurements);
    EXPECT_EQ(kept.observables, bits.observables);

    SampleOptions skip_all;
    skip_all.measurements = skip_all.detectors = skip_all.observables = skip_all.exp_vals = false;
    const SampleBatch none = sample_k(program, 200, 3, 4, skip_all);
    EXPECT_TRUE(none.measurements.empty() && none.detectors.empty() && none.observables.empty());
    const SurvivorBatch counted = sample_k_survivors(program, 200, 3, 4, true, skip_all);
    EXPECT_TRUE(counted.measurements.empty() && counted.observables.empty());
    uint64_t ones = 0;
    for (size_t row = 0; row < 200; ++row) ones += plain.observables[row];
    EXPECT_EQ(counted.observable_ones, std::vector<uint64_t>{ones});

    // Without record arrays, 2^32 - 1 shots allocate nothing; the poll ends the call long before.
    SampleOptions stop = skip_all;
    uint32_t polls = 0;
    stop.poll = [&polls] {
        if (++polls == 2) throw std::runtime_error("stop");
    };
    EXPECT_THROW(sample_k(program, UINT32_MAX, 3, 4, stop), std::runtime_error);
    polls = 0;
    EXPECT_THROW(sample_k_survivors(program, UINT32_MAX, 3, 4, false, stop), std::runtime_error);
}

}  // namespace
}  // namespace quarvo
