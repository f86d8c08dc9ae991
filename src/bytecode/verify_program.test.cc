/*
 * Checks verify_program, and the decode path of the program codec, against one hand-built edge
 * program and against compiled output. The edge program must pass. Each entry of tampers() changes
 * one field of a fresh copy, and both verify_program and decode_program(encode_program(...)) must
 * then throw std::invalid_argument whose message holds that check's prefix and the tamper's reason
 * substring. The last test lowers a fixed circuit and forty seeded random ones, with and without
 * post-selection, then runs every registered bytecode pass alone and the default pipeline, relying
 * on lower() and the pass manager to verify their own output.
 */
#include "bytecode/verify_program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "bytecode/pass_registry.h"
#include "bytecode/program_codec.h"
#include "frontend/parser.h"
#include "frontend/random_circuit.test.h"
#include "hir/hir_module.h"
#include "hir/trace.h"

using namespace quarvo;

namespace {

// A small valid program holding an instruction of most shapes, each with operands at the edge of their
// range, so one changed field makes it invalid.
CompiledModule edge_program() {
    // Counts are the smallest the bytecode below allows, so raising an index to the count makes it
    // out of range: slot 2, detector 1, observable 1, probe 1.
    CompiledModule p;
    p.num_qubits = 3;
    p.peak_rank = 2;
    p.num_measurements = 2;
    p.total_meas_slots = 2;
    p.num_detectors = 1;
    p.num_observables = 1;
    p.num_exp_vals = 1;
    // Must agree with the post-selection at instruction 11; a mismatch in either direction is one
    // of the tampers.
    p.has_postselection = true;
    ConstantPool &pool = p.constant_pool;
    // Each arena is built for the 3 qubits; the tampers rely on index 1 being past its end.
    pool.cp_masks = PauliMaskArena(3, 1);
    pool.exp_val_masks = PauliMaskArena(3, 1);
    pool.noise_masks = PauliMaskArena(3, 1);
    pool.noise_sites.push_back(NoiseSite{{NoiseChannel{0, 0.1}}});
    // The hazard must be -log(1 - p) for the site's probability, here -log(0.9) ≈ 0.105; doubling
    // it or clearing the list is rejected.
    pool.noise_hazards.push_back(-std::log1p(-0.1));
    // Readout noise on record 0 with probability 0.05; moving it to record 2 goes past the two
    // slots.
    pool.readout_noise.push_back(ReadoutNoiseEntry{0, 0.05});
    // The detector reads records 0 and 1, both below total_meas_slots; observable 0 reads record
    // 1.
    pool.detector_targets.push_back({0, 1});
    pool.observable_targets.push_back({1});
    // One U2 and one U4 entry, so cp_idx 0 is the only valid index for instructions 4 and 5.
    pool.u2_matrices.resize(1);
    pool.u4_matrices.resize(1);
    // The active rank rises 0 → 1 → 2 through the two expansions, matching peak_rank 2. Each
    // active measurement retires the top axis, down to 0 by instruction 14, so instruction 15 runs
    // with no active axis.
    p.bytecode = {
        make_frame_h(2),                                            // 0
        make_expand(0),                                             // 1: k = 1
        make_expand_t(1),                                           // 2: k = 2
        make_array_cnot(0, 1),                                      // 3
        make_array_u4(0, 1, 0),                                     // 4
        make_array_u2(2, 0),                                        // 5: a dormant axis
        make_noise(0),                                              // 6
        make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, 1, 0, false),   // 7: k = 1
        make_readout_noise(0),                                      // 8
        make_apply_pauli(0, 0),                                     // 9
        make_meas(Opcode::OP_MEAS_DORMANT_RANDOM, 2, 1, true),      // 10
        make_postselect(0, 0, ExpectedParity::Zero),                // 11
        make_observable(0, 0),                                      // 12
        make_exp_val(0, 0),                                         // 13
        make_swap_meas_interfere(0, 0, 1, false),                   // 14: k = 0, both axes the top one
        make_meas(Opcode::OP_MEAS_DORMANT_STATIC, 0, 0, false),     // 15: of the identity, below
    };
    // FLAG_IDENTITY marks a measurement of the identity, which must name no axis beyond 0; one
    // tamper sets axis 7.
    p.bytecode[15].flags |= FLAG_IDENTITY;
    return p;
}

// One tamper case: a label for the trace, an in-place change to a valid program, and a substring
// both rejection messages must contain.
struct Tamper {
    const char *name;
    std::function<void(CompiledModule &)> change;
    const char *reason;  // part of the message
};

const std::vector<Tamper> &tampers() {
    // Built once on first use. Each change is applied to a fresh edge_program(), so cases never
    // combine.
    static const std::vector<Tamper> cases = {
        {"CNOT on one axis", [](CompiledModule &p) { p.bytecode[3].axis_2 = 0; }, "two-axis gate on one axis"},
        {"U4 on one axis", [](CompiledModule &p) { p.bytecode[4].axis_1 = 1; }, "two-axis gate on one axis"},
        {"frame axis beyond the qubits", [](CompiledModule &p) { p.bytecode[0].axis_1 = 3; }, "axis out of range"},
        {"dormant U2 axis beyond the qubits", [](CompiledModule &p) { p.bytecode[5].axis_1 = 3; }, "axis out of range"},
        {"identity measurement naming an axis", [](CompiledModule &p) { p.bytecode[15].axis_1 = 7; },
         "names an axis"},
        {"array axis not active", [](CompiledModule &p) { p.bytecode[3].axis_2 = 2; }, "not active"},
        {"parity axis not active", [](CompiledModule &p) { p.bytecode[3] = make_array_parity_t(0, 0b110); },
         "parity axis is not active"},
        {"parity mask naming its axis", [](CompiledModule &p) { p.bytecode[3] = make_array_parity_t(0, 0b10); p.bytecode[3].mask |= 1; },
         "repeats axis_1"},
        {"parity measurement mask not active",
         [](CompiledModule &p) { p.bytecode[7] = make_meas_active_parity(0, 1, 0b100, 0, false); },
         "parity axis is not active"},
        {"parity measurement not retiring the top axis",
         [](CompiledModule &p) { p.bytecode[7] = make_meas_active_parity(1, 0, 0b1, 0, false); }, "top active axis"},
        {"Pauli product axis not active", [](CompiledModule &p) { p.bytecode[3] = make_array_pauli_t(0, 0b1, 0b100); },
         "Pauli product axis is not active"},
        {"Pauli product pivot without X", [](CompiledModule &p) { p.bytecode[3] = make_array_pauli_t(0, 0b10, 0b1); },
         "not an X axis"},
        {"expansion skips an axis", [](CompiledModule &p) { p.bytecode[2].axis_1 = 2; }, "expansion"},
        {"expansion beyond the peak rank", [](CompiledModule &p) { p.peak_rank = 1; }, "expansion"},
        {"measurement below the top axis", [](CompiledModule &p) { p.bytecode[7].axis_1 = 0; }, "top active axis"},
        {"measurement slot", [](CompiledModule &p) { p.bytecode[7].classical_idx = 2; }, "record slot out of range"},
        {"feedback condition", [](CompiledModule &p) { p.bytecode[9].condition_idx = 2; }, "record slot out of range"},
        {"feedback Pauli", [](CompiledModule &p) { p.bytecode[9].cp_mask_idx = 1; }, "Pauli index out of range"},
        {"U2 entry", [](CompiledModule &p) { p.bytecode[5].cp_idx = 1; }, "unitary index out of range"},
        {"U4 entry", [](CompiledModule &p) { p.bytecode[4].cp_idx = 1; }, "unitary index out of range"},
        {"noise site", [](CompiledModule &p) { p.bytecode[6].noise_site_idx = 1; }, "noise site out of range"},
        {"noise block", [](CompiledModule &p) { p.bytecode[6] = make_noise_block(0, 2); }, "noise sites out of range"},
        {"readout entry", [](CompiledModule &p) { p.bytecode[8].readout_noise_idx = 1; }, "readout noise"},
        {"readout record", [](CompiledModule &p) { p.constant_pool.readout_noise[0].meas_idx = 2; }, "readout-noise"},
        {"detector number", [](CompiledModule &p) { p.bytecode[11].detector_index = 1; }, "detector out of range"},
        {"detector list", [](CompiledModule &p) { p.bytecode[11].target_list_index = 1; }, "detector out of range"},
        {"detector record", [](CompiledModule &p) { p.constant_pool.detector_targets[0][1] = 2; }, "record is out"},
        {"observable number", [](CompiledModule &p) { p.bytecode[12].observable_index = 1; }, "observable out"},
        {"observable record", [](CompiledModule &p) { p.constant_pool.observable_targets[0][0] = 5; }, "record is out"},
        {"probe number", [](CompiledModule &p) { p.bytecode[13].exp_val_idx = 1; }, "expectation probe"},
        {"forced measurement",
         [](CompiledModule &p) { p.bytecode[10].opcode = static_cast<uint8_t>(forced_twin(p.bytecode[10].op())); },
         "internal opcode"},
        {"unknown opcode", [](CompiledModule &p) { p.bytecode[0].opcode = kNumOpcodes; }, "unknown opcode"},
        {"flag without a post-selection",
         [](CompiledModule &p) { p.bytecode[11] = make_detector(0, 0, ExpectedParity::Zero); }, "post-selection flag"},
        {"post-selection without the flag", [](CompiledModule &p) { p.has_postselection = false; },
         "post-selection flag"},
        {"hazard of another probability", [](CompiledModule &p) { p.constant_pool.noise_hazards[0] *= 2; },
         "noise hazards"},
        {"probability beyond 1", [](CompiledModule &p) { p.constant_pool.noise_sites[0].channels[0].prob = 1.5; },
         "not in [0, 1]"},
        {"missing hazard", [](CompiledModule &p) { p.constant_pool.noise_hazards.clear(); }, "noise hazards"},
        {"source map of another length",
         [](CompiledModule &p) {
             // Two offsets against sixteen instructions, so the source map's length no longer
             // matches the bytecode.
             p.source_map.offsets = {0, 0};
             p.source_map.active_k_history = {0};
         },
         "source map"},
        {"peak rank above the qubits", [](CompiledModule &p) { p.num_qubits = 1; }, "peak rank"},
    };
    return cases;
}

// Only std::invalid_argument is caught, so any other exception escapes and fails the test. A call
// that returns yields "<accepted>", which holds neither prefix nor reason, so the checks fail and
// print that text.
std::string rejection(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "<accepted>";
}

}  // namespace

TEST(verify_program, accepts_the_untampered_program) {
    // Both the direct check and a codec round trip must pass the untampered program, so any later
    // rejection comes from the tamper alone.
    EXPECT_NO_THROW(verify_program(edge_program()));
    EXPECT_NO_THROW(decode_program(encode_program(edge_program())));
}

TEST(verify_program, refuses_each_tampered_program_directly_and_unpickled) {
    for (const Tamper &t : tampers()) {
        SCOPED_TRACE(t.name);
        CompiledModule p = edge_program();
        t.change(p);
        const std::string direct = rejection([&] { verify_program(p); });
        EXPECT_NE(direct.find("Invalid program: "), std::string::npos) << direct;
        EXPECT_NE(direct.find(t.reason), std::string::npos) << direct;
        // encode_program must store the tampered program without rejecting it, so decoding is what
        // runs the verifier, under its own message prefix.
        const std::string state = encode_program(p);
        const std::string unpickled = rejection([&] { decode_program(state); });
        EXPECT_NE(unpickled.find("Invalid pickled Program: "), std::string::npos) << unpickled;
        EXPECT_NE(unpickled.find(t.reason), std::string::npos) << unpickled;
    }
}

// Compiled programs pass, after lower() and after every bytecode pass alone or in the default pipeline:
// lower() and the pass manager verify their outputs themselves, so each step below throws if one does not.
TEST(verify_program, accepts_compiled_programs_and_every_pass_output) {
    // The hand-written circuit covers noise, a noisy measurement, classical feedback, detectors,
    // an observable and an expectation value.
    std::vector<std::string> circuits = {
        "H 0 1 2\nT 0\nT 1\nCX 0 1\nT 2\nCX 1 2\nCZ 0 2\nH 1\nS 0\nT 0\nDEPOLARIZE1(0.1) 0\nM(0.05) 0\n"
        "CX rec[-1] 1\nMX 1\nM 2\nDETECTOR rec[-1]\nDETECTOR rec[-2]\nOBSERVABLE_INCLUDE(0) rec[-3]\nEXP_VAL Z0*X1\n",
    };
    // A fixed seed keeps the random circuits, and any failure, reproducible.
    std::mt19937_64 rng(7);
    for (int c = 0; c < 40; ++c) {
        test_support::RandomCircuitOptions options;
        // 1 to 5 qubits and 10 to 39 operations; mixed on even c, with a Hadamard layer when c is
        // divisible by 3.
        options.num_qubits = 1 + static_cast<uint32_t>(rng() % 5);
        options.num_ops = 10 + static_cast<int>(rng() % 30);
        options.mixed = c % 2 == 0;
        options.hadamard_layer = c % 3 == 0;
        circuits.push_back(test_support::random_circuit_text(rng, options));
    }
    const std::vector<uint8_t> postselect_all(64, 1);
    for (const std::string &text : circuits) {
        SCOPED_TRACE(text);
        // Parsed and traced once, then lowered twice.
        const HirModule hir = trace(parse(text));
        for (bool postselect : {false, true}) {
            CompiledModule program;
            // The post-selecting lowering gets postselect_all. ASSERT stops this circuit's checks
            // if lowering throws, since there is then no program to pass on.
            ASSERT_NO_THROW(program = postselect ? lower(hir, postselect_all) : lower(hir));
            for (const PassInfo &info : kRegisteredPasses) {
                // Only bytecode-level passes run on a CompiledModule; passes of other kinds are
                // skipped.
                if (info.kind != PassKind::bytecode) continue;
                BytecodePassManager one;
                one.add_pass(info.make_bytecode_pass());
                // Each pass gets its own copy of the lowered program, so one pass's output never
                // feeds another and a failure names a single pass.
                CompiledModule copy = program;
                EXPECT_NO_THROW(one.run(copy)) << info.name;
            }
            BytecodePassManager pipeline = default_bytecode_pass_manager();
            // The pipeline rewrites program in place; its result then has to survive an
            // encode/decode round trip, which verifies again.
            EXPECT_NO_THROW(pipeline.run(program));
            EXPECT_NO_THROW(decode_program(encode_program(program)));
        }
    }
}
