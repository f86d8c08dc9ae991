/*
 * Holds the single table of passes and the functions that read it. Each default-pipeline builder
 * scans the table in order and adds a fresh instance of every default pass of its kind. Each name
 * lookup returns a new instance of the first entry of that kind with exactly that name, or throws
 * std::invalid_argument. The JSON writer lists every entry. Since all of them read only this
 * table, its row order fixes both the pipeline order and the listing order.
 */
#include "bytecode/pass_registry.h"

#include <stdexcept>

#include "bytecode/fusion_pass.h"
#include "bytecode/single_axis_fusion_pass.h"
#include "bytecode/tile_axis_fusion_pass.h"
#include "hir/drop_non_unitary_pass.h"
#include "hir/peephole_fusion_pass.h"
#include "hir/remove_noise_pass.h"
#include "hir/statevector_squeeze_pass.h"

namespace quarvo {

// is_default 0 keeps RemoveNoisePass and DropNonUnitaryPass out of the default HIR pipeline, so
// they are reachable only by name. Each row sets only its own kind's factory and leaves the other
// null.
const std::array<PassInfo, 11> kRegisteredPasses = {{
    {"PeepholeFusionPass", PassKind::hir, 1, make_hir<PeepholeFusionPass>, nullptr},
    {"StatevectorSqueezePass", PassKind::hir, 1, make_hir<StatevectorSqueezePass>, nullptr},
    {"RemoveNoisePass", PassKind::hir, 0, make_hir<RemoveNoisePass>, nullptr},
    {"DropNonUnitaryPass", PassKind::hir, 0, make_hir<DropNonUnitaryPass>, nullptr},
    {"NoiseBlockPass", PassKind::bytecode, 1, nullptr, make_bc<NoiseBlockPass>},
    {"MultiGatePass", PassKind::bytecode, 1, nullptr, make_bc<MultiGatePass>},
    {"ExpandTPass", PassKind::bytecode, 1, nullptr, make_bc<ExpandTPass>},
    {"ExpandRotPass", PassKind::bytecode, 1, nullptr, make_bc<ExpandRotPass>},
    {"SwapMeasPass", PassKind::bytecode, 1, nullptr, make_bc<SwapMeasPass>},
    {"TileAxisFusionPass", PassKind::bytecode, 1, nullptr, make_bc<TileAxisFusionPass>},
    {"SingleAxisFusionPass", PassKind::bytecode, 1, nullptr, make_bc<SingleAxisFusionPass>},
}};

HirPassManager default_hir_pass_manager() {
    HirPassManager manager;
    for (const PassInfo &info : kRegisteredPasses) {
        // The kind is checked before calling make_hir_pass because bytecode rows hold a null
        // pointer there.
        if (info.kind == PassKind::hir && info.is_default) {
            manager.add_pass(info.make_hir_pass());
        }
    }
    return manager;
}

BytecodePassManager default_bytecode_pass_manager() {
    BytecodePassManager manager;
    for (const PassInfo &info : kRegisteredPasses) {
        if (info.kind == PassKind::bytecode && info.is_default) {
            manager.add_pass(info.make_bytecode_pass());
        }
    }
    return manager;
}

std::unique_ptr<HirPass> make_hir_pass(std::string_view name) {
    for (const PassInfo &info : kRegisteredPasses) {
        // The comparison is exact and case-sensitive, and a name registered under the other kind
        // is not found.
        if (info.kind == PassKind::hir && info.name == name) {
            return info.make_hir_pass();
        }
    }
    throw std::invalid_argument("Unknown HIR pass: " + std::string(name));
}

std::unique_ptr<BytecodePass> make_bytecode_pass(std::string_view name) {
    for (const PassInfo &info : kRegisteredPasses) {
        if (info.kind == PassKind::bytecode && info.name == name) {
            return info.make_bytecode_pass();
        }
    }
    throw std::invalid_argument("Unknown bytecode pass: " + std::string(name));
}

std::string pass_registry_json() {
    std::string out = "[";
    for (const PassInfo &info : kRegisteredPasses) {
        // A comma goes before every entry but the first: once anything follows '[', the size
        // exceeds 1.
        if (out.size() > 1) out += ',';
        out += "{\"name\":\"";
        out += info.name;
        out += "\",\"kind\":\"";
        out += info.kind == PassKind::hir ? "hir" : "bytecode";
        out += "\",\"default\":";
        out += info.is_default ? "true" : "false";
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace quarvo
