/*
 * Checks the sparse inverse, composition and Pauli image against stim's general versions, on
 * random Cliffords and on wide tableaus of local gates, at widths on either side of 64-qubit word
 * boundaries.
 */
#include "hir/sparse_tableau_ops.h"

#include <gtest/gtest.h>

#include <random>

namespace quarvo {
namespace {

// Random Cliffords of several widths, including ones crossing word boundaries.
class SparseTableauOps : public ::testing::TestWithParam<size_t> {};

TEST_P(SparseTableauOps, MatchStimOnRandomCliffords) {
    const size_t n = GetParam();
    std::mt19937_64 rng(1234 + n);
    const auto a = stim::Tableau<64>::random(n, rng);
    const auto b = stim::Tableau<64>::random(n, rng);
    EXPECT_EQ(sparse_inverse(a), a.inverse());
    EXPECT_EQ(sparse_then(a, b), a.then(b));
    stim::PauliString<64> p = stim::PauliString<64>::random(n, rng);
    EXPECT_EQ(sparse_image(a, p.ref()), a(p.ref()));
}

TEST_P(SparseTableauOps, LocalCliffordsOnAWideTableau) {
    // Eight times the width, so the parameter 130 gives 1040 qubits, where each row stays within
    // one qubit pair.
    const size_t n = GetParam() * 8;
    stim::Tableau<64> t(n);
    for (size_t q = 0; q + 1 < n; q += 2) {
        t.prepend_H_XZ(q);
        t.prepend_ZCX(q, q + 1);
        t.prepend_SQRT_Z_DAG(q + 1);
    }
    EXPECT_EQ(sparse_inverse(t), t.inverse());
    // A tableau followed by its inverse must give the identity tableau of the same width.
    EXPECT_EQ(sparse_then(t, sparse_inverse(t)), stim::Tableau<64>(n));
}

INSTANTIATE_TEST_SUITE_P(Widths, SparseTableauOps, ::testing::Values(1, 2, 5, 63, 64, 65, 130));

}  // namespace
}  // namespace quarvo
