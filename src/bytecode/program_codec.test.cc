/*
 * Tests the program codec on one lowered sample circuit. Encoding, decoding and encoding again
 * must give the same bytes. Every prefix of the encoding must be rejected. Single-byte payload
 * changes with a recomputed checksum must either be rejected or still decode to a program the
 * verifier accepts.
 */
#include "bytecode/program_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "bytecode/verify_program.h"
#include "common/byte_stream.h"
#include "frontend/parser.h"
#include "hir/hir_module.h"
#include "hir/trace.h"
#include "stim/stabilizers/tableau.h"

namespace quarvo {
namespace {

// The circuit has depolarizing noise, a noisy measurement, a detector, an observable and an
// expectation value, so the pool's noise, readout, target and mask sections are all exercised.
CompiledModule sample_program() {
    return lower(trace(parse("H 0 1\nT 0\nR_X(0.2) 1\nCX 0 1\nDEPOLARIZE1(0.1) 0\nM(0.05) 0\nCX rec[-1] 1\n"
                             "M 1\nDETECTOR rec[-1]\nOBSERVABLE_INCLUDE(0) rec[-2]\nEXP_VAL Z0*X1\n")),
                 {}, {}, std::vector<uint8_t>{1});
}

// The state with its payload replaced and the checksum recomputed.
std::string reframed(const std::string &state, const std::string &payload) {
    // Keeps the frame's first 8 bytes and then writes the 8-byte fnv1a64 of the new payload,
    // matching the 16-byte header that substr(16) strips, so changes reach the parser instead of
    // failing the checksum.
    std::string out = state.substr(0, 8);
    const uint64_t h = fnv1a64(payload);
    out.append(reinterpret_cast<const char *>(&h), 8);
    return out + payload;
}

TEST(program_codec, round_trip_is_exact) {
    const CompiledModule p = sample_program();
    const std::string state = encode_program(p);
    const CompiledModule q = decode_program(state);
    // Byte-for-byte equality on re-encoding covers every encoded field, not just the ones compared
    // below.
    EXPECT_EQ(encode_program(q), state);
    ASSERT_EQ(q.bytecode.size(), p.bytecode.size());
    for (size_t i = 0; i < p.bytecode.size(); ++i) EXPECT_EQ(q.bytecode[i], p.bytecode[i]);
    ASSERT_TRUE(q.constant_pool.final_tableau.has_value());
    EXPECT_TRUE(*q.constant_pool.final_tableau == *p.constant_pool.final_tableau);
    EXPECT_EQ(q.constant_pool.noise_hazards, p.constant_pool.noise_hazards);
    EXPECT_EQ(q.expected_observables, p.expected_observables);
    EXPECT_EQ(q.source_map.active_k_history, p.source_map.active_k_history);
}

TEST(program_codec, every_truncation_throws) {
    const std::string state = encode_program(sample_program());
    // Every prefix, from empty up to one byte short, must throw.
    for (size_t n = 0; n < state.size(); ++n) {
        EXPECT_THROW(decode_program(state.substr(0, n)), std::invalid_argument) << n;
    }
}

TEST(program_codec, every_single_byte_change_with_a_valid_checksum_throws_or_verifies) {
    const std::string state = encode_program(sample_program());
    const std::string payload = state.substr(16);
    size_t rejected = 0;
    for (size_t i = 0; i < payload.size(); ++i) {
        for (unsigned char v : {0x00, 0x01, 0x7F, 0xFF}) {
            std::string bad = payload;
            bad[i] = static_cast<char>(v);
            try {
                verify_program(decode_program(reframed(state, bad)));
            } catch (const std::invalid_argument &) {
                ++rejected;
            }
        }
    }
    // More rejections than payload bytes, out of four values tried per byte; changes that still
    // decode and verify are allowed.
    EXPECT_GT(rejected, payload.size());
}

}  // namespace
}  // namespace quarvo
