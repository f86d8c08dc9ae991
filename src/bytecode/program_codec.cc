/*
 * Encodes a CompiledModule as a framed byte string and decodes it again, one field at a time in a
 * fixed order that encode_program and decode_program must keep in step. The put_* writers and
 * get_* readers pair up one to one. The readers also check the data as they go, through
 * ByteReader::fail: Pauli tables with inconsistent sizes, tableau bits past the qubit count,
 * tableaus that break the invariants and unknown gate numbers are all rejected. Noise origins come
 * after every other field, so a version 2 payload parses identically up to its end and simply
 * carries no origins. After parsing, decode_program recomputes the group counts from the bytecode
 * and runs verify_program before returning the module.
 */
#include "bytecode/program_codec.h"

#include <string>
#include <utility>

#include "bytecode/active_group_pass.h"
#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "bytecode/verify_program.h"
#include "common/byte_stream.h"
#include "hir/hir_module.h"
#include "stim/stabilizers/tableau.h"

namespace quarvo {

namespace {

// Four-character tag (plus the terminating null) handed to frame_payload and unframe_payload.
constexpr char kMagic[5] = "QVPG";
// 2: qubit labels and the circuit qubit count; 3: the noise sites' origins. Version 2 still loads (the
// origins are then unknown).
constexpr uint32_t kVersion = 3;
// Oldest payload version decode_program accepts; payloads below kVersion skip get_origins.
constexpr uint32_t kOldestVersion = 2;

// Rounds up to whole 64-bit words, e.g. 65 bits -> (65 + 63) / 64 = 2, 64 bits -> 1, 0 bits -> 0.
uint64_t words_for(uint64_t bits) { return (bits + 63) / 64; }

// ---- writing ----

void put_arena(ByteWriter &w, const PauliMaskArena &arena) {
    // Layout is num_words, the x table, the z table, then the signs; get_arena reads in this order
    // and checks that each table holds signs.size() * num_words words.
    w.put<uint32_t>(arena.num_words);
    w.put_vector(arena.x_words);
    w.put_vector(arena.z_words);
    w.put_vector(arena.signs);
}

// No length prefix: one sign byte, then num_words x words and num_words z words; get_pauli_row
// derives the word count from n.
void put_pauli_row(ByteWriter &w, const stim::PauliStringRef<64> &row, uint64_t num_words) {
    w.put<uint8_t>(static_cast<bool>(row.sign));
    for (uint64_t k = 0; k < num_words; ++k) w.put<uint64_t>(row.xs.u64[k]);
    for (uint64_t k = 0; k < num_words; ++k) w.put<uint64_t>(row.zs.u64[k]);
}

void put_tableau(ByteWriter &w, const OptionalTableau &tableau) {
    // Presence byte; when no tableau is present nothing follows it, and get_tableau leaves its
    // output untouched.
    w.put<uint8_t>(tableau.has_value());
    if (!tableau) return;
    const stim::Tableau<64> &t = *tableau;
    const uint64_t n = t.num_qubits;
    w.put<uint64_t>(n);
    // All x rows come before all z rows, with words_for(n) words per half-row; get_tableau reads
    // them back in the same order.
    for (uint64_t q = 0; q < n; ++q) put_pauli_row(w, t.xs[q], words_for(n));
    for (uint64_t q = 0; q < n; ++q) put_pauli_row(w, t.zs[q], words_for(n));
}

void put_u2(ByteWriter &w, const FusedU2Entry &e) {
    // No counts are written: get_u2 fills a default FusedU2Entry element by element, so the
    // element counts come from the type.
    for (const auto &m : e.matrices) for (const auto &c : m) w.put(c);
    for (const auto &c : e.phases) w.put(c);
    for (uint8_t b : e.out_bits) w.put(b);
}

void put_u4(ByteWriter &w, const FusedU4Entry &e) {
    for (const FusedU4Variant &v : e) {
        for (const auto &c : v.matrix) w.put(c);
        w.put(v.phase);
        w.put(v.out_bits);
    }
}

// The number of lists, then each list carrying its own put_vector length prefix.
void put_lists(ByteWriter &w, const std::vector<std::vector<uint32_t>> &lists) {
    w.put<uint64_t>(lists.size());
    for (const auto &list : lists) w.put_vector(list);
}

// The field order here is exactly the order get_pool reads; reordering one without the other
// misreads every later field.
void put_pool(ByteWriter &w, const ConstantPool &pool) {
    put_tableau(w, pool.final_tableau);
    w.put(pool.global_weight);
    put_arena(w, pool.cp_masks);
    put_arena(w, pool.exp_val_masks);
    // Each site writes its channel count and then (mask index, probability) pairs; the sites'
    // origins come later, from put_origins.
    w.put<uint64_t>(pool.noise_sites.size());
    for (const NoiseSite &site : pool.noise_sites) {
        w.put<uint64_t>(site.channels.size());
        for (const NoiseChannel &c : site.channels) {
            w.put(c.channel_mask_idx);
            w.put(c.prob);
        }
    }
    put_arena(w, pool.noise_masks);
    w.put<uint64_t>(pool.readout_noise.size());
    for (const ReadoutNoiseEntry &e : pool.readout_noise) {
        w.put(e.meas_idx);
        w.put(e.prob);
    }
    put_lists(w, pool.detector_targets);
    put_lists(w, pool.observable_targets);
    w.put_vector(pool.noise_hazards);
    w.put<uint64_t>(pool.u2_matrices.size());
    for (const FusedU2Entry &e : pool.u2_matrices) put_u2(w, e);
    w.put<uint64_t>(pool.u4_matrices.size());
    for (const FusedU4Entry &e : pool.u4_matrices) put_u4(w, e);
}

// ---- reading ----

PauliMaskArena get_arena(ByteReader &r) {
    PauliMaskArena arena;
    arena.num_words = r.get<uint32_t>();
    arena.x_words = r.get_vector<uint64_t>();
    arena.z_words = r.get_vector<uint64_t>();
    arena.signs = r.get_vector<uint8_t>();
    // The entry count comes from signs, e.g. 3 signs with num_words 2 require 6 x words and 6 z
    // words.
    const uint64_t cap = arena.signs.size();
    if (arena.x_words.size() != cap * arena.num_words || arena.z_words.size() != cap * arena.num_words) {
        r.fail("a Pauli mask table has inconsistent sizes");
    }
    return arena;
}

// The PauliStringRef is taken by value, but it views the tableau's storage, so the writes land in
// t.
void get_pauli_row(ByteReader &r, stim::PauliStringRef<64> row, uint64_t n) {
    const uint64_t num_words = words_for(n);
    row.sign = r.get<uint8_t>() != 0;
    // Bits at and above n in the last word must stay clear.
    const uint64_t tail_mask = (n % 64) == 0 ? ~uint64_t{0} : (uint64_t{1} << (n % 64)) - 1;
    for (int half = 0; half < 2; ++half) {
        uint64_t *words = half == 0 ? row.xs.u64 : row.zs.u64;
        for (uint64_t k = 0; k < num_words; ++k) {
            const uint64_t v = r.get<uint64_t>();
            // Only the last word can hold bits past n. For n = 70 (two words), n % 64 = 6 and
            // tail_mask is 63, so the second word may use only bits 0..5; for n = 64 the mask is
            // all ones and nothing is rejected.
            if (k + 1 == num_words && (v & ~tail_mask) != 0) {
                r.fail("the tableau has bits beyond its qubits");
            }
            words[k] = v;
        }
    }
}

void get_tableau(ByteReader &r, OptionalTableau &out) {
    if (r.get<uint8_t>() == 0) return;
    // The bound below needs, e.g., n = 3 with one word per row to have at least 2 * 3 * (1 + 16) =
    // 102 bytes remaining.
    const uint64_t n = r.get<uint64_t>();
    // Each of the 2n rows takes at least 1 + 16 * words bytes; reject sizes the data cannot hold.
    if (n > kMaxVmAxes || 2 * n * (1 + 16 * words_for(n)) > r.remaining()) {
        r.fail("the tableau size exceeds the data");
    }
    // Constructed only after the size check, so a corrupt n is rejected before a tableau of that
    // size is allocated.
    stim::Tableau<64> t(n);
    for (uint64_t q = 0; q < n; ++q) get_pauli_row(r, t.xs[q], n);
    for (uint64_t q = 0; q < n; ++q) get_pauli_row(r, t.zs[q], n);
    // Checking rows one at a time cannot show that they form a valid tableau; this check on the
    // assembled tableau can.
    if (!t.satisfies_invariants()) {
        r.fail("the tableau is not a Clifford tableau");
    }
    // out is assigned only after every check has passed.
    out = std::move(t);
}

FusedU2Entry get_u2(ByteReader &r) {
    FusedU2Entry e;
    for (auto &m : e.matrices) for (auto &c : m) c = r.get<std::complex<double>>();
    for (auto &c : e.phases) c = r.get<std::complex<double>>();
    for (auto &b : e.out_bits) b = r.get<uint8_t>();
    return e;
}

FusedU4Entry get_u4(ByteReader &r) {
    FusedU4Entry e;
    for (FusedU4Variant &v : e) {
        for (auto &c : v.matrix) c = r.get<std::complex<double>>();
        v.phase = r.get<std::complex<double>>();
        v.out_bits = r.get<uint8_t>();
    }
    return e;
}

std::vector<std::vector<uint32_t>> get_lists(ByteReader &r) {
    const uint64_t n = r.get_count(sizeof(uint64_t));
    std::vector<std::vector<uint32_t>> lists(n);
    for (auto &list : lists) list = r.get_vector<uint32_t>();
    return lists;
}

// After the rest of the payload, so that version 2 payloads read the same up to where they end.
void put_origins(ByteWriter &w, const ConstantPool &pool) {
    for (const NoiseSite &site : pool.noise_sites) {
        w.put(site.origin.line);
        // Stored as uint16_t; get_gate rejects any value at or above kNumGateTypes.
        w.put(static_cast<uint16_t>(site.origin.gate));
        w.put_vector(site.origin.targets);
        w.put<uint64_t>(site.origin.paulis.size());
        for (const std::string &pauli : site.origin.paulis) {
            // Each string is written as a length-prefixed byte vector.
            w.put_vector(std::vector<uint8_t>(pauli.begin(), pauli.end()));
        }
    }
    for (const ReadoutNoiseEntry &e : pool.readout_noise) {
        w.put(e.line);
        w.put(static_cast<uint16_t>(e.gate));
    }
}

GateType get_gate(ByteReader &r) {
    const uint16_t gate = r.get<uint16_t>();
    if (gate >= kNumGateTypes) {
        r.fail("a noise origin names an unknown gate");
    }
    return static_cast<GateType>(gate);
}

void get_origins(ByteReader &r, ConstantPool &pool) {
    // No site or readout counts are written here: get_pool has already sized both lists, so the
    // origins must come in the same order and number.
    for (NoiseSite &site : pool.noise_sites) {
        site.origin.line = r.get<uint32_t>();
        site.origin.gate = get_gate(r);
        site.origin.targets = r.get_vector<uint32_t>();
        site.origin.paulis.resize(r.get_count(sizeof(uint64_t)));
        // An empty list is allowed whatever the channel count; otherwise there must be one Pauli
        // string per channel, e.g. 3 channels need 3 strings.
        if (!site.origin.paulis.empty() && site.origin.paulis.size() != site.channels.size()) {
            r.fail("a noise origin lists another number of Paulis than its site has channels");
        }
        for (std::string &pauli : site.origin.paulis) {
            const std::vector<uint8_t> bytes = r.get_vector<uint8_t>();
            pauli.assign(bytes.begin(), bytes.end());
        }
    }
    for (ReadoutNoiseEntry &e : pool.readout_noise) {
        e.line = r.get<uint32_t>();
        e.gate = get_gate(r);
    }
}

void get_pool(ByteReader &r, ConstantPool &pool) {
    get_tableau(r, pool.final_tableau);
    pool.global_weight = r.get<std::complex<double>>();
    pool.cp_masks = get_arena(r);
    pool.exp_val_masks = get_arena(r);
    pool.noise_sites.resize(r.get_count(sizeof(uint64_t)));
    for (NoiseSite &site : pool.noise_sites) {
        site.channels.resize(r.get_count(sizeof(uint32_t) + sizeof(double)));
        for (NoiseChannel &c : site.channels) {
            c.channel_mask_idx = r.get<uint32_t>();
            c.prob = r.get<double>();
        }
    }
    pool.noise_masks = get_arena(r);
    pool.readout_noise.resize(r.get_count(sizeof(uint32_t) + sizeof(double)));
    for (ReadoutNoiseEntry &e : pool.readout_noise) {
        e.meas_idx = r.get<uint32_t>();
        e.prob = r.get<double>();
    }
    pool.detector_targets = get_lists(r);
    pool.observable_targets = get_lists(r);
    pool.noise_hazards = r.get_vector<double>();
    pool.u2_matrices.resize(r.get_count(sizeof(double)));
    for (FusedU2Entry &e : pool.u2_matrices) e = get_u2(r);
    pool.u4_matrices.resize(r.get_count(sizeof(double)));
    for (FusedU4Entry &e : pool.u4_matrices) e = get_u4(r);
}

}  // namespace

std::string encode_program(const CompiledModule &p) {
    ByteWriter w;
    w.put(p.num_qubits);
    w.put(p.peak_rank);
    w.put(p.num_measurements);
    w.put(p.total_meas_slots);
    w.put(p.num_detectors);
    w.put(p.num_observables);
    w.put(p.num_exp_vals);
    w.put<uint8_t>(p.has_postselection);
    w.put_vector(p.expected_observables);
    w.put<uint64_t>(p.bytecode.size());
    // Instructions are appended as raw bytes, so this section follows Instruction's in-memory
    // layout and byte order; decode_program reads each one back with get<Instruction>.
    w.bytes().append(reinterpret_cast<const char *>(p.bytecode.data()), p.bytecode.size() * sizeof(Instruction));
    put_pool(w, p.constant_pool);
    w.put_vector(p.source_map.lines);
    w.put_vector(p.source_map.offsets);
    w.put_vector(p.source_map.active_k_history);
    w.put_vector(p.qubit_labels);
    w.put(p.num_circuit_qubits);
    put_origins(w, p.constant_pool);
    return frame_payload(kMagic, kVersion, w.bytes());
}

CompiledModule decode_program(std::string_view data) {
    uint32_t version = 0;
    // Accepts versions from kOldestVersion up to kVersion and stores the payload's version in
    // version.
    ByteReader r(unframe_payload(data, kMagic, kVersion, "Program", kOldestVersion, &version), "Program");
    CompiledModule p;
    p.num_qubits = r.get<uint32_t>();
    p.peak_rank = r.get<uint32_t>();
    p.num_measurements = r.get<uint32_t>();
    p.total_meas_slots = r.get<uint32_t>();
    p.num_detectors = r.get<uint32_t>();
    p.num_observables = r.get<uint32_t>();
    p.num_exp_vals = r.get<uint32_t>();
    p.has_postselection = r.get<uint8_t>() != 0;
    p.expected_observables = r.get_vector<uint8_t>();
    const uint64_t num_instructions = r.get_count(sizeof(Instruction));
    p.bytecode.resize(num_instructions);
    for (Instruction &ins : p.bytecode) ins = r.get<Instruction>();
    get_pool(r, p.constant_pool);
    p.source_map.lines = r.get_vector<uint32_t>();
    p.source_map.offsets = r.get_vector<uint32_t>();
    p.source_map.active_k_history = r.get_vector<uint32_t>();
    p.qubit_labels = r.get_vector<uint32_t>();
    p.num_circuit_qubits = r.get<uint32_t>();
    // A version 2 payload ends after num_circuit_qubits, so its noise and readout origins keep
    // their default values.
    if (version >= 3) {
        get_origins(r, p.constant_pool);
    }
    // Leftover bytes mean the payload does not match this layout, so they are rejected rather than
    // ignored.
    if (r.remaining() != 0) {
        r.fail("trailing bytes");
    }
    // group_slots and peak_group_rank are not stored in the payload; they are rebuilt here, before
    // verify_program runs last on the complete module.
    const GroupCounts groups = count_active_groups(p.bytecode);  // they follow from the bytecode
    p.group_slots = groups.group_slots;
    p.peak_group_rank = groups.peak_group_rank;
    verify_program(p, "pickled Program");
    return p;
}

}  // namespace quarvo
