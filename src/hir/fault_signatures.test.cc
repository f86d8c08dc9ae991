#include "hir/fault_signatures.h"

#include <gtest/gtest.h>

#include <string>

#include "frontend/parser.h"
#include "hir/trace.h"

namespace quarvo {
namespace {

FaultSignatures signatures_of(const std::string &text) { return fault_signatures(trace(parse(text))); }

TEST(fault_signatures, crossing_fault_and_its_pick) {
    // X before T, read in the X basis: no flip without the pick; the pick (Z) flips the record.
    const FaultSignatures s = signatures_of("R 0\nH 0\nX_ERROR(0.1) 0\nT 0\nH 0\nM 0\nOBSERVABLE_INCLUDE(0) rec[-1]\n");
    ASSERT_EQ(s.num_rotations, 1u);
    EXPECT_TRUE(s.faults.crossings.get(0, 0));
    EXPECT_FALSE(s.faults.observables.get(0, 0));
    EXPECT_TRUE(s.picks.observables.get(0, 0));
    EXPECT_FALSE(s.picks.crossings.get(0, 0));
}

TEST(fault_signatures, reset_absorbs_and_readout_flips_reach_detectors) {
    // X on qubit 1 before its reset is cleared (the reset's correction joins the frame); after it, it is
    // seen. Readout noise flips its record only.
    const FaultSignatures s = signatures_of(
        "R 0 1\nX_ERROR(0.1) 1\nR 1\nX_ERROR(0.1) 1\nCX 1 0\nM(0.1) 0 1\nDETECTOR rec[-2]\nDETECTOR rec[-1]\n");
    ASSERT_EQ(s.num_detectors, 2u);
    ASSERT_EQ(s.fault_site.size(), 4u);  // two X_ERROR sites, two readout entries
    EXPECT_FALSE(s.faults.detectors.get(0, 0));
    EXPECT_FALSE(s.faults.detectors.get(0, 1));
    EXPECT_TRUE(s.faults.detectors.get(1, 0));  // X on the control spreads to qubit 0
    EXPECT_TRUE(s.faults.detectors.get(1, 1));
    EXPECT_TRUE(s.faults.detectors.get(2, 0));
    EXPECT_FALSE(s.faults.detectors.get(2, 1));
    EXPECT_FALSE(s.faults.detectors.get(3, 0));
    EXPECT_TRUE(s.faults.detectors.get(3, 1));
}

}  // namespace
}  // namespace quarvo
