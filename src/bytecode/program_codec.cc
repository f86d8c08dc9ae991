#include "bytecode/program_codec.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "common/byte_stream.h"
#include "hir/hir_module.h"
#include "stim/stabilizers/tableau.h"

namespace quarvo {

namespace {

constexpr char kMagic[5] = "QVPG";
constexpr uint32_t kVersion = 2;  // 2: qubit labels and the circuit qubit count

uint64_t words_for(uint64_t bits) { return (bits + 63) / 64; }

// ---- writing ----

void put_arena(ByteWriter &w, const PauliMaskArena &arena) {
    w.put<uint32_t>(arena.num_words);
    w.put_vector(arena.x_words);
    w.put_vector(arena.z_words);
    w.put_vector(arena.signs);
}

void put_pauli_row(ByteWriter &w, const stim::PauliStringRef<64> &row, uint64_t num_words) {
    w.put<uint8_t>(static_cast<bool>(row.sign));
    for (uint64_t k = 0; k < num_words; ++k) w.put<uint64_t>(row.xs.u64[k]);
    for (uint64_t k = 0; k < num_words; ++k) w.put<uint64_t>(row.zs.u64[k]);
}

void put_tableau(ByteWriter &w, const OptionalTableau &tableau) {
    w.put<uint8_t>(tableau.has_value());
    if (!tableau) return;
    const stim::Tableau<64> &t = *tableau;
    const uint64_t n = t.num_qubits;
    w.put<uint64_t>(n);
    for (uint64_t q = 0; q < n; ++q) put_pauli_row(w, t.xs[q], words_for(n));
    for (uint64_t q = 0; q < n; ++q) put_pauli_row(w, t.zs[q], words_for(n));
}

void put_u2(ByteWriter &w, const FusedU2Entry &e) {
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

void put_lists(ByteWriter &w, const std::vector<std::vector<uint32_t>> &lists) {
    w.put<uint64_t>(lists.size());
    for (const auto &list : lists) w.put_vector(list);
}

void put_pool(ByteWriter &w, const ConstantPool &pool) {
    put_tableau(w, pool.final_tableau);
    w.put(pool.global_weight);
    put_arena(w, pool.cp_masks);
    put_arena(w, pool.exp_val_masks);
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
    const uint64_t cap = arena.signs.size();
    if (arena.x_words.size() != cap * arena.num_words || arena.z_words.size() != cap * arena.num_words) {
        r.fail("a Pauli mask table has inconsistent sizes");
    }
    return arena;
}

void get_pauli_row(ByteReader &r, stim::PauliStringRef<64> row, uint64_t n) {
    const uint64_t num_words = words_for(n);
    row.sign = r.get<uint8_t>() != 0;
    // Bits at and above n in the last word must stay clear.
    const uint64_t tail_mask = (n % 64) == 0 ? ~uint64_t{0} : (uint64_t{1} << (n % 64)) - 1;
    for (int half = 0; half < 2; ++half) {
        uint64_t *words = half == 0 ? row.xs.u64 : row.zs.u64;
        for (uint64_t k = 0; k < num_words; ++k) {
            const uint64_t v = r.get<uint64_t>();
            if (k + 1 == num_words && (v & ~tail_mask) != 0) {
                r.fail("the tableau has bits beyond its qubits");
            }
            words[k] = v;
        }
    }
}

void get_tableau(ByteReader &r, OptionalTableau &out) {
    if (r.get<uint8_t>() == 0) return;
    const uint64_t n = r.get<uint64_t>();
    // Each of the 2n rows takes at least 1 + 16 * words bytes; reject sizes the data cannot hold.
    if (n > kMaxVmAxes || 2 * n * (1 + 16 * words_for(n)) > r.remaining()) {
        r.fail("the tableau size exceeds the data");
    }
    stim::Tableau<64> t(n);
    for (uint64_t q = 0; q < n; ++q) get_pauli_row(r, t.xs[q], n);
    for (uint64_t q = 0; q < n; ++q) get_pauli_row(r, t.zs[q], n);
    if (!t.satisfies_invariants()) {
        r.fail("the tableau is not a Clifford tableau");
    }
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

// ---- verification ----

[[noreturn]] void invalid(const std::string &why) {
    throw std::invalid_argument("Invalid pickled Program: " + why);
}

void require(bool ok, const char *why) {
    if (!ok) invalid(why);
}

void require_at(bool ok, size_t i, const char *why) {
    if (!ok) invalid("instruction " + std::to_string(i) + ": " + why);
}

bool is_probability(double p) { return std::isfinite(p) && p >= 0.0 && p <= 1.0; }

void verify_pool(const CompiledModule &p) {
    const ConstantPool &pool = p.constant_pool;
    const uint32_t words = static_cast<uint32_t>(words_for(p.num_qubits));
    for (const PauliMaskArena *arena : {&pool.cp_masks, &pool.exp_val_masks, &pool.noise_masks}) {
        require(arena->capacity() == 0 || arena->num_words == words, "a Pauli mask table has the wrong width");
        require(arena->x_words.size() == arena->capacity() * arena->num_words &&
                    arena->z_words.size() == arena->x_words.size(),
                "a Pauli mask table has inconsistent sizes");
    }
    require(pool.noise_hazards.size() == pool.noise_sites.size(), "noise hazards do not match the noise sites");
    for (double h : pool.noise_hazards) require(!std::isnan(h) && h >= 0.0, "a noise hazard is not a number");
    for (const NoiseSite &site : pool.noise_sites) {
        for (const NoiseChannel &c : site.channels) {
            require(c.channel_mask_idx < pool.noise_masks.capacity(), "a noise channel's mask is out of range");
            require(is_probability(c.prob), "a noise probability is not in [0, 1]");
        }
    }
    for (const ReadoutNoiseEntry &e : pool.readout_noise) {
        require(e.meas_idx < p.total_meas_slots, "a readout-noise record is out of range");
        require(is_probability(e.prob), "a readout-noise probability is not in [0, 1]");
    }
    for (const auto *lists : {&pool.detector_targets, &pool.observable_targets}) {
        for (const auto &list : *lists) {
            for (uint32_t slot : list) require(slot < p.total_meas_slots, "a detector or observable record is out of range");
        }
    }
    require(!pool.final_tableau || pool.final_tableau->num_qubits == p.num_qubits,
            "the final tableau's size differs from the qubit count");
}

bool is_frame_gate(Opcode op) { return static_cast<uint8_t>(op) <= static_cast<uint8_t>(Opcode::OP_FRAME_SWAP); }

// Walks the bytecode keeping the active dimension k, as the VM will, and checks every operand.
void verify_bytecode(const CompiledModule &p) {
    const ConstantPool &pool = p.constant_pool;
    const uint32_t n = p.num_qubits;
    uint32_t k = 0;
    for (size_t i = 0; i < p.bytecode.size(); ++i) {
        const Instruction &ins = p.bytecode[i];
        require_at(ins.opcode < kNumOpcodes, i, "unknown opcode");
        const Opcode op = ins.op();
        const uint32_t a = ins.axis_1;
        const uint32_t b = ins.axis_2;
        if (is_frame_gate(op)) {
            require_at(a < n && (b < n || b == 0), i, "frame axis out of range");
            continue;
        }
        auto active = [&](uint32_t axis) { require_at(axis < k, i, "array axis is not active"); };
        auto slot = [&]() { require_at(ins.classical_idx < p.total_meas_slots, i, "record slot out of range"); };
        switch (op) {
            case Opcode::OP_ARRAY_CNOT:
            case Opcode::OP_ARRAY_CZ:
            case Opcode::OP_ARRAY_SWAP:
                active(a);
                active(b);
                break;
            case Opcode::OP_ARRAY_MULTI_CNOT:  // mask bits at or above k only touch nothing
            case Opcode::OP_ARRAY_MULTI_CZ:
            case Opcode::OP_ARRAY_H:
            case Opcode::OP_ARRAY_S:
            case Opcode::OP_ARRAY_S_DAG:
                active(a);
                break;
            case Opcode::OP_ARRAY_T:  // diagonal gates also accept a dormant axis
            case Opcode::OP_ARRAY_T_DAG:
            case Opcode::OP_ARRAY_ROT:
                require_at(a < n, i, "axis out of range");
                break;
            case Opcode::OP_ARRAY_U2:
                require_at(a < n, i, "axis out of range");
                require_at(ins.cp_idx < pool.u2_matrices.size(), i, "unitary index out of range");
                break;
            case Opcode::OP_ARRAY_U4:
                active(a);
                active(b);
                require_at(ins.cp_idx < pool.u4_matrices.size(), i, "unitary index out of range");
                break;
            case Opcode::OP_EXPAND:
            case Opcode::OP_EXPAND_T:
            case Opcode::OP_EXPAND_T_DAG:
            case Opcode::OP_EXPAND_ROT:
                require_at(a == k && k < p.peak_rank && a < n, i, "expansion beyond the peak rank");
                ++k;
                break;
            case Opcode::OP_MEAS_DORMANT_STATIC:
            case Opcode::OP_MEAS_DORMANT_RANDOM:
            case Opcode::OP_MEAS_DORMANT_STATIC_FORCED:
            case Opcode::OP_MEAS_DORMANT_RANDOM_FORCED:
                require_at(a < n, i, "axis out of range");
                slot();
                break;
            case Opcode::OP_MEAS_ACTIVE_DIAGONAL:
            case Opcode::OP_MEAS_ACTIVE_INTERFERE:
            case Opcode::OP_MEAS_ACTIVE_DIAGONAL_FORCED:
            case Opcode::OP_MEAS_ACTIVE_INTERFERE_FORCED:
                require_at(k > 0 && a == k - 1, i, "measures an axis that is not the top active axis");
                slot();
                --k;
                break;
            case Opcode::OP_SWAP_MEAS_INTERFERE:
            case Opcode::OP_SWAP_MEAS_INTERFERE_FORCED:
                require_at(k > 0 && b == k - 1, i, "measures an axis that is not the top active axis");
                active(a);
                slot();
                --k;
                break;
            case Opcode::OP_APPLY_PAULI:
                require_at(ins.cp_mask_idx < pool.cp_masks.capacity(), i, "Pauli index out of range");
                require_at(ins.condition_idx < p.total_meas_slots, i, "record slot out of range");
                break;
            case Opcode::OP_NOISE:
                require_at(ins.noise_site_idx < pool.noise_sites.size(), i, "noise site out of range");
                break;
            case Opcode::OP_NOISE_BLOCK:
                require_at(ins.start_site <= pool.noise_sites.size() &&
                               ins.count <= pool.noise_sites.size() - ins.start_site,
                           i, "noise sites out of range");
                break;
            case Opcode::OP_READOUT_NOISE:
                require_at(ins.readout_noise_idx < pool.readout_noise.size(), i, "readout noise out of range");
                break;
            case Opcode::OP_DETECTOR:
            case Opcode::OP_POSTSELECT:
                require_at(ins.target_list_index < pool.detector_targets.size() &&
                               ins.detector_index < p.num_detectors,
                           i, "detector out of range");
                break;
            case Opcode::OP_OBSERVABLE:
                require_at(ins.target_list_index < pool.observable_targets.size() &&
                               ins.observable_index < p.num_observables,
                           i, "observable out of range");
                break;
            case Opcode::OP_EXP_VAL:
                require_at(ins.cp_exp_val_idx < pool.exp_val_masks.capacity() && ins.exp_val_idx < p.num_exp_vals,
                           i, "expectation probe out of range");
                break;
            default:
                break;
        }
    }
}

void verify_source_map(const CompiledModule &p) {
    const SourceMap &map = p.source_map;
    require(map.offsets.size() == map.active_k_history.size() + 1 && map.offsets.front() == 0 &&
                map.offsets.back() == map.lines.size(),
            "inconsistent source map");
    for (size_t i = 1; i < map.offsets.size(); ++i) {
        require(map.offsets[i - 1] <= map.offsets[i], "inconsistent source map");
    }
    require(map.active_k_history.empty() || map.active_k_history.size() == p.bytecode.size(),
            "the source map does not match the bytecode");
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
    w.bytes().append(reinterpret_cast<const char *>(p.bytecode.data()), p.bytecode.size() * sizeof(Instruction));
    put_pool(w, p.constant_pool);
    w.put_vector(p.source_map.lines);
    w.put_vector(p.source_map.offsets);
    w.put_vector(p.source_map.active_k_history);
    w.put_vector(p.qubit_labels);
    w.put(p.num_circuit_qubits);
    return frame_payload(kMagic, kVersion, w.bytes());
}

CompiledModule decode_program(std::string_view data) {
    ByteReader r(unframe_payload(data, kMagic, kVersion, "Program"), "Program");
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
    if (r.remaining() != 0) {
        r.fail("trailing bytes");
    }
    verify_program(p);
    return p;
}

void verify_program(const CompiledModule &p) {
    require(p.num_qubits <= kMaxVmAxes, "more than 65536 qubits");
    require(p.peak_rank <= kMaxPeakRank && p.peak_rank <= p.num_qubits, "peak rank out of range");
    require(p.num_measurements <= p.total_meas_slots, "more visible records than record slots");
    require(p.num_circuit_qubits <= kMaxVmAxes, "more than 65536 circuit qubits");
    require(p.qubit_labels.empty() || p.qubit_labels.size() == p.num_qubits, "qubit labels do not match the qubits");
    for (size_t q = 0; q < p.qubit_labels.size(); ++q) {
        require(p.qubit_labels[q] < p.num_circuit_qubits && (q == 0 || p.qubit_labels[q - 1] < p.qubit_labels[q]),
                "qubit labels are not ascending circuit qubits");
    }
    verify_pool(p);
    verify_bytecode(p);
    verify_source_map(p);
}

}  // namespace quarvo
