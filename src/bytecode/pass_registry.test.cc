/*
 * Tests the pass registry: exact-name lookups and their error messages, the dynamic types and
 * order of the default managers' passes, that the default bytecode pipeline leaves an empty
 * program empty, and the exact JSON listing.
 */
#include "bytecode/pass_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "bytecode/fusion_pass.h"
#include "bytecode/single_axis_fusion_pass.h"
#include "bytecode/tile_axis_fusion_pass.h"
#include "hir/peephole_fusion_pass.h"
#include "hir/remove_noise_pass.h"
#include "hir/statevector_squeeze_pass.h"

using namespace quarvo;

namespace {

// Returns the message of the std::invalid_argument that f throws, or a marker string if nothing is
// thrown, so a missing throw shows up as a mismatch; other exception types propagate.
template <typename F>
std::string invalid_argument_message(F &&f) {
    try {
        f();
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "<no std::invalid_argument>";
}

}  // namespace

TEST(pass_registry, lookups_by_exact_name_and_kind) {
    struct Case {
        std::string name;
        bool hir;
        std::string error;  // empty: found
    };
    // The failing cases pin exact matching: a valid name under the wrong kind, a case change, an
    // empty name and a trailing space are all unknown.
    const std::vector<Case> cases = {
        {"PeepholeFusionPass", true, ""},
        {"RemoveNoisePass", true, ""},
        {"DropNonUnitaryPass", true, ""},
        {"SingleAxisFusionPass", false, ""},
        {"PeepholeFusionPass", false, "Unknown bytecode pass: PeepholeFusionPass"},
        {"peepholefusionpass", true, "Unknown HIR pass: peepholefusionpass"},
        {"NoiseBlockPass", true, "Unknown HIR pass: NoiseBlockPass"},
        {"", true, "Unknown HIR pass: "},
        {"NoiseBlockPass ", false, "Unknown bytecode pass: NoiseBlockPass "},
    };
    for (const Case &c : cases) {
        if (c.error.empty()) {
            if (c.hir) {
                EXPECT_NE(make_hir_pass(c.name), nullptr) << c.name;
            } else {
                EXPECT_NE(make_bytecode_pass(c.name), nullptr) << c.name;
            }
        } else if (c.hir) {
            EXPECT_EQ(invalid_argument_message([&] { make_hir_pass(c.name); }), c.error);
        } else {
            EXPECT_EQ(invalid_argument_message([&] { make_bytecode_pass(c.name); }), c.error);
        }
    }
    // typeid on the dereferenced pointer gives the dynamic type, so this checks that the factory
    // builds that class and not just some non-null pass.
    const auto remove_noise = make_hir_pass("RemoveNoisePass");
    EXPECT_EQ(typeid(*remove_noise), typeid(RemoveNoisePass));
    const auto squeeze = make_hir_pass("StatevectorSqueezePass");
    EXPECT_EQ(typeid(*squeeze), typeid(StatevectorSqueezePass));
    const auto tile = make_bytecode_pass("TileAxisFusionPass");
    EXPECT_EQ(typeid(*tile), typeid(TileAxisFusionPass));
}

TEST(pass_registry, default_managers_hold_fresh_passes_in_table_order) {
    const BytecodePassManager bc = default_bytecode_pass_manager();
    // All seven bytecode rows are default, and only two of the four HIR rows are.
    ASSERT_EQ(bc.passes.size(), 7u);
    const std::vector<const std::type_info *> want = {&typeid(NoiseBlockPass), &typeid(MultiGatePass),
                                                      &typeid(ExpandTPass),    &typeid(ExpandRotPass),
                                                      &typeid(SwapMeasPass),   &typeid(TileAxisFusionPass),
                                                      &typeid(SingleAxisFusionPass)};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(typeid(*bc.passes[i]), *want[i]) << i;
    }
    // Separate calls build distinct objects; the pass instances are not shared.
    const BytecodePassManager other = default_bytecode_pass_manager();
    EXPECT_NE(other.passes[0].get(), bc.passes[0].get());

    const HirPassManager hir = default_hir_pass_manager();
    ASSERT_EQ(hir.passes.size(), 2u);
    EXPECT_EQ(typeid(*hir.passes[0]), typeid(PeepholeFusionPass));
    EXPECT_EQ(typeid(*hir.passes[1]), typeid(StatevectorSqueezePass));
}

// Runs the whole default bytecode pipeline on an empty program and checks that no instructions or
// matrices appear.
TEST(pass_registry, default_bytecode_manager_leaves_an_empty_program_empty) {
    CompiledModule program;
    default_bytecode_pass_manager().run(program);
    EXPECT_TRUE(program.bytecode.empty());
    EXPECT_TRUE(program.constant_pool.u2_matrices.empty());
    EXPECT_TRUE(program.constant_pool.u4_matrices.empty());
}

TEST(pass_registry, json_lists_every_pass_without_whitespace) {
    // The literal pins the names, kinds, default flags and table order of all eleven entries, and
    // the absence of any whitespace.
    EXPECT_EQ(pass_registry_json(),
              "[{\"name\":\"PeepholeFusionPass\",\"kind\":\"hir\",\"default\":true},"
              "{\"name\":\"StatevectorSqueezePass\",\"kind\":\"hir\",\"default\":true},"
              "{\"name\":\"RemoveNoisePass\",\"kind\":\"hir\",\"default\":false},"
              "{\"name\":\"DropNonUnitaryPass\",\"kind\":\"hir\",\"default\":false},"
              "{\"name\":\"NoiseBlockPass\",\"kind\":\"bytecode\",\"default\":true},"
              "{\"name\":\"MultiGatePass\",\"kind\":\"bytecode\",\"default\":true},"
              "{\"name\":\"ExpandTPass\",\"kind\":\"bytecode\",\"default\":true},"
              "{\"name\":\"ExpandRotPass\",\"kind\":\"bytecode\",\"default\":true},"
              "{\"name\":\"SwapMeasPass\",\"kind\":\"bytecode\",\"default\":true},"
              "{\"name\":\"TileAxisFusionPass\",\"kind\":\"bytecode\",\"default\":true},"
              "{\"name\":\"SingleAxisFusionPass\",\"kind\":\"bytecode\",\"default\":true}]");
}
