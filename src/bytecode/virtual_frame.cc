/*
 * Keeps the Clifford frame from HIR qubits to VM axes as a stim tableau plus a queue of gates not
 * yet folded in, and reduces mapped Pauli products to a single axis while emitting bytecode. Every
 * routine here that emits a Clifford also pushes the same gate onto frame.queued, so the frame and
 * the instructions describe one map. Mapping, through map_through_frame or map_noise_channel,
 * flushes the queue into the tableau once it reaches flush_threshold; below that it conjugates by
 * the tableau and replays the queue. CompilerContext::emit keeps active_k_history parallel to
 * bytecode, with one entry per instruction.
 */
#include "bytecode/virtual_frame.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "common/allocation_check.h"
#include "hir/sparse_tableau_ops.h"
#include "stim/stabilizers/tableau_transposed_raii.h"

namespace quarvo::internal {

namespace {

// Rounds up: 64 qubits need 1 word, and 70 need (70 + 63) / 64 = 2.
constexpr size_t words_for(uint32_t num_qubits) { return (static_cast<size_t>(num_qubits) + 63) / 64; }

// Bit q is bit q & 63 of word q >> 6; q must lie inside the vector.
bool bit(const std::vector<uint64_t> &words, size_t q) { return (words[q >> 6] >> (q & 63)) & 1; }

// Lowest set bit at or above `from` in words[0 .. n), or `none` when there is none.
size_t lowest_set_bit_from(const uint64_t *words, size_t n, size_t from, size_t none) {
    // Only the first visited word is masked below `from`: for from = 66 the scan starts in word 1
    // with bits 0 and 1 cleared. A start word at or past n returns `none` at once.
    for (size_t w = from >> 6; w < n; ++w) {
        uint64_t v = words[w];
        if (w == (from >> 6)) {
            v &= ~uint64_t{0} << (from & 63);
        }
        if (v != 0) {
            return (w << 6) + static_cast<size_t>(std::countr_zero(v));
        }
    }
    return none;
}

// Lowest set bit below `below` in words[0 .. n), or `none`.
size_t lowest_set_bit_below(const uint64_t *words, size_t n, size_t below, size_t none) {
    // The lowest set bit overall is below `below` exactly when any set bit is, so one scan from 0
    // suffices.
    const size_t q = lowest_set_bit_from(words, n, 0, none);
    return q < below ? q : none;
}

// Calls body(q) for every set bit q of `words`, ascending, iterating over the given working copy.
template <typename Body>
void for_each_set_bit(const std::vector<uint64_t> &words, std::vector<uint64_t> &work, Body body) {
    // Bits are cleared in `work`, not `words`, so the caller's mask stays intact while body reads
    // it.
    work.assign(words.begin(), words.end());
    for (size_t w = 0; w < work.size(); ++w) {
        while (work[w] != 0) {
            const size_t q = (w << 6) + static_cast<size_t>(std::countr_zero(work[w]));
            // Clears the lowest set bit, the one just found.
            work[w] &= work[w] - 1;
            body(q);
        }
    }
}

}  // namespace

namespace {

// stim's bit tables do not check their allocations, so the size is checked before the tableau is built;
// the transposition done while flushing needs a second table of the same size.
stim::Tableau<64> checked_identity(uint32_t num_qubits) {
    check_allocation(saturating_mul(tableau_bytes(num_qubits), 2),
                     "the virtual frame's Clifford tableau of " + std::to_string(num_qubits) + " qubits");
    return stim::Tableau<64>::identity(num_qubits);
}

}  // namespace

VirtualFrame::VirtualFrame(uint32_t num_qubits)
    : tableau(checked_identity(num_qubits)),
      noise_x(words_for(num_qubits), 0),
      noise_z(words_for(num_qubits), 0) {
    flush_threshold = std::max<size_t>(flush_threshold, num_qubits);
    // push never flushes, so the queue can grow past this; only a mapping call or an explicit
    // flush empties it.
    queued.reserve(flush_threshold);
}

void VirtualFrame::push(QueuedGateKind kind, uint16_t a, uint16_t b) {
    // Gates are not checked here. They wait until the next mapping call that finds the queue at
    // flush_threshold, or until an explicit flush.
    queued.push_back(QueuedGate{static_cast<uint8_t>(kind), a, b});
}

void VirtualFrame::flush() {
    // An empty queue skips both transpositions, each quadratic in the qubit count.
    if (queued.empty()) {
        return;
    }
    {
        // Rows become contiguous per qubit, so each gate is a few word operations per row block; the
        // guard transposes back also when an exception leaves the loop.
        stim::TableauTransposedRaii<64> transposed(tableau);
        // Gates are folded in queue order, the order in which they were applied to the frame.
        for (const QueuedGate &g : queued) {
            switch (static_cast<QueuedGateKind>(g.kind)) {
                case QueuedGateKind::CNOT:
                    transposed.append_ZCX(g.qubit_a, g.qubit_b);
                    break;
                case QueuedGateKind::CZ:
                    transposed.append_ZCZ(g.qubit_a, g.qubit_b);
                    break;
                case QueuedGateKind::S:
                    transposed.append_S(g.qubit_a);
                    break;
                case QueuedGateKind::H:
                    transposed.append_H_XZ(g.qubit_a);
                    break;
                case QueuedGateKind::SWAP:
                    // Three alternating CNOTs compose to a swap. A swap of an axis with itself is
                    // the identity and is skipped.
                    if (g.qubit_a != g.qubit_b) {
                        transposed.append_ZCX(g.qubit_a, g.qubit_b);
                        transposed.append_ZCX(g.qubit_b, g.qubit_a);
                        transposed.append_ZCX(g.qubit_a, g.qubit_b);
                    }
                    break;
            }
        }
    }
    // Cleared only after the guard has transposed back, so the tableau alone now holds the whole
    // frame.
    queued.clear();
}

// Works on the symplectic bits, with Y as x and z both set, and flips the sign where the
// conjugated product picks up a minus. For CNOT, X on a spreads to b and Z on b spreads to a; for
// example X0*Z1 becomes -Y0*Y1.
void VirtualFrame::apply_gate_to_pauli(const QueuedGate &gate, BasicMaskView<uint64_t> x, BasicMaskView<uint64_t> z,
                                       bool &sign) {
    const size_t a = gate.qubit_a;
    const size_t b = gate.qubit_b;
    // Bit q lives in word q >> 6, as in bit() above; flip toggles it in place through the view.
    auto get = [](BasicMaskView<uint64_t> w, size_t q) -> bool { return (w[q >> 6] >> (q & 63)) & 1; };
    auto flip = [](BasicMaskView<uint64_t> w, size_t q) { w[q >> 6] ^= uint64_t{1} << (q & 63); };
    switch (static_cast<QueuedGateKind>(gate.kind)) {
        case QueuedGateKind::CNOT: {
            const bool xa = get(x, a), za = get(z, a), xb = get(x, b), zb = get(z, b);
            sign ^= xa && zb && !(xb ^ za);
            if (xa) flip(x, b);
            if (zb) flip(z, a);
            break;
        }
        case QueuedGateKind::CZ: {
            const bool xa = get(x, a), za = get(z, a), xb = get(x, b), zb = get(z, b);
            // CZ adds Z on the partner of each X. The sign flips when both axes carry X and
            // exactly one carries Z: X0*Y1 becomes -Y0*X1.
            sign ^= xa && xb && (za ^ zb);
            if (xb) flip(z, a);
            if (xa) flip(z, b);
            break;
        }
        case QueuedGateKind::S: {
            const bool xa = get(x, a), za = get(z, a);
            // S maps X to Y and Y to -X: the sign flips on Y, and any X toggles its Z.
            sign ^= xa && za;
            if (xa) flip(z, a);
            break;
        }
        case QueuedGateKind::H: {
            const bool xa = get(x, a), za = get(z, a);
            // H exchanges X and Z and sends Y to -Y: the sign flips on Y, and the two bits swap
            // when they differ.
            sign ^= xa && za;
            if (xa != za) {
                flip(x, a);
                flip(z, a);
            }
            break;
        }
        case QueuedGateKind::SWAP: {
            if (a == b) {
                break;
            }
            const bool xa = get(x, a), za = get(z, a), xb = get(x, b), zb = get(z, b);
            // Each pair of bits is exchanged by flipping both when they differ; a swap never
            // changes the sign.
            if (xa != xb) {
                flip(x, a);
                flip(x, b);
            }
            if (za != zb) {
                flip(z, a);
                flip(z, b);
            }
            break;
        }
        default:
            break;
    }
}

void VirtualFrame::map_noise_channel(const uint64_t *x, const uint64_t *z, size_t num_words) {
    // Flushing first bounds the replay below to fewer than flush_threshold gates.
    if (queued.size() >= flush_threshold) {
        flush();
    }
    // The output buffers are reused across calls, so they are zeroed before accumulating.
    std::fill(noise_x.begin(), noise_x.end(), 0);
    std::fill(noise_z.begin(), noise_z.end(), 0);
    // Input words past the frame's width are ignored.
    const size_t n = std::min(num_words, noise_x.size());
    auto add_row = [&](const stim::PauliStringRef<64> row) {
        for (size_t w = 0; w < noise_x.size(); ++w) {
            noise_x[w] ^= row.xs.u64[w];
            noise_z[w] ^= row.zs.u64[w];
        }
    };
    // tableau.xs[q] and tableau.zs[q] are the images of X_q and Z_q. XOR-ing the rows of all set
    // bits gives the image's bits and discards the phase the row product would carry. With the
    // frame H0, CNOT(0,2), S1 flushed, the mask Z0 picks row zs[0] = X0*X2.
    for (size_t w = 0; w < n; ++w) {
        for (uint64_t v = x[w]; v != 0; v &= v - 1) {
            add_row(tableau.xs[(w << 6) + static_cast<size_t>(std::countr_zero(v))]);
        }
        for (uint64_t v = z[w]; v != 0; v &= v - 1) {
            add_row(tableau.zs[(w << 6) + static_cast<size_t>(std::countr_zero(v))]);
        }
    }
    // Gates still queued act on the mapped channel as they would on the tableau; a channel's sign is
    // irrelevant.
    BasicMaskView<uint64_t> xs{noise_x.data(), noise_x.size()};
    BasicMaskView<uint64_t> zs{noise_z.data(), noise_z.size()};
    bool sign = false;
    // Replayed in order, as flush would fold them; sign is a throwaway.
    for (const QueuedGate &g : queued) {
        apply_gate_to_pauli(g, xs, zs, sign);
    }
}

// The three scratch vectors take the qubit count's word width, which localize_pauli copies into.
CompilerContext::CompilerContext(uint32_t num_qubits)
    : frame(num_qubits),
      num_qubits(num_qubits),
      scratch_x(words_for(num_qubits), 0),
      scratch_z(words_for(num_qubits), 0),
      scratch_bits(words_for(num_qubits), 0) {}

void CompilerContext::emit(const Instruction &ins) {
    // Recorded before any change to active_k that follows, so an OP_EXPAND carries the rank it
    // expands from.
    bytecode.push_back(ins);
    active_k_history.push_back(active_k);
}

// Input words beyond words_for(num_qubits) are ignored; the result is a num_qubits-qubit
// PauliString.
stim::PauliString<64> map_through_frame(VirtualFrame &frame, const uint64_t *x, const uint64_t *z, size_t num_words,
                                        bool sign, uint32_t num_qubits) {
    // Flushing at the threshold bounds the replay to fewer than flush_threshold gates per call.
    if (frame.queued.size() >= frame.flush_threshold) {
        frame.flush();
    }
    // Through the tableau (of num_qubits qubits), then the gates still queued.
    stim::PauliString<64> out = sparse_image(frame.tableau, x, z, std::min(num_words, words_for(num_qubits)), sign);
    // With an empty queue, the tableau's image is already the answer.
    if (!frame.queued.empty()) {
        const size_t words = words_for(num_qubits);
        BasicMaskView<uint64_t> xs{out.xs.u64, words};
        BasicMaskView<uint64_t> zs{out.zs.u64, words};
        // The sign goes through the replay separately and is written back, since the views carry
        // only the bit words.
        bool s = out.sign;
        for (const QueuedGate &g : frame.queued) {
            VirtualFrame::apply_gate_to_pauli(g, xs, zs, s);
        }
        out.sign = s;
    }
    return out;
}

// Worked case, X0*Y1 with active_k 2: the only X bits are active, so pivot = 0 with pz = 0. The
// fan-out emits ARRAY_CNOT 0,1; axis 1 also had Z, so s ^= pz (0) and pz becomes 1. The Z pass
// emits ARRAY_CZ 0,1, and the leftover pz emits ARRAY_S 0 and flips s, giving (0, X, negative).
// Each emitted instruction has a matching queued gate.
LocalizedPauli localize_pauli(CompilerContext &ctx, const stim::PauliString<64> &p) {
    const size_t words = ctx.scratch_x.size();
    std::copy_n(p.xs.u64, words, ctx.scratch_x.begin());
    std::copy_n(p.zs.u64, words, ctx.scratch_z.begin());
    bool s = p.sign;
    const size_t k = ctx.active_k;
    const size_t none = SIZE_MAX;
    VirtualFrame &frame = ctx.frame;

    const size_t first_x = lowest_set_bit_from(ctx.scratch_x.data(), words, 0, none);
    if (first_x != none) {
        // X path: fan out from the pivot, preferring a dormant pivot so the fan-out stays in the frame.
        size_t pivot = lowest_set_bit_from(ctx.scratch_x.data(), words, k, none);
        if (pivot == none) {
            pivot = first_x;
        }
        const auto pa = static_cast<uint16_t>(pivot);
        bool pz = bit(ctx.scratch_z, pivot);
        for_each_set_bit(ctx.scratch_x, ctx.scratch_bits, [&](size_t q) {
            if (q == pivot) {
                return;
            }
            const auto qa = static_cast<uint16_t>(q);
            frame.push(QueuedGateKind::CNOT, pa, qa);
            ctx.emit(pivot < k ? make_array_cnot(pa, qa) : make_frame_cnot(pa, qa));
            // CNOT(pivot, q) clears X on q, but when q also has Z it copies that Z onto the pivot.
            // The sign flips exactly when the pivot already had Z, which is the CNOT rule of
            // apply_gate_to_pauli with X on both axes.
            if (bit(ctx.scratch_z, q)) {
                s ^= pz;
                pz = !pz;
            }
        });
        // Z bits off the pivot are untouched by the fan-out CNOTs, so the original Z mask still
        // lists them. CZ(pivot, q), with X on the pivot, removes Z from q without a sign change.
        for_each_set_bit(ctx.scratch_z, ctx.scratch_bits, [&](size_t q) {
            if (q == pivot) {
                return;
            }
            const auto qa = static_cast<uint16_t>(q);
            frame.push(QueuedGateKind::CZ, pa, qa);
            // A CZ goes on the array only when both axes are active. With a dormant partner it
            // acts trivially on the reference state, so it goes to the frame.
            ctx.emit(pivot < k && q < k ? make_array_cz(pa, qa) : make_frame_cz(pa, qa));
        });
        // A remaining Z on the pivot means Y there; S turns Y into -X, hence the sign flip.
        if (pz) {
            frame.push(QueuedGateKind::S, pa);
            ctx.emit(pivot < k ? make_array_s(pa) : make_frame_s(pa));
            s = !s;
        }
        return LocalizedPauli{pa, true, s};
    }

    // Z path: fan in onto the pivot, preferring an active pivot so only active partners touch the array.
    size_t pivot = lowest_set_bit_below(ctx.scratch_z.data(), words, k, none);
    if (pivot == none) {
        pivot = lowest_set_bit_from(ctx.scratch_z.data(), words, 0, none);
    }
    if (pivot == none) {
        return LocalizedPauli{0, false, s};  // identity: callers handle it before localizing
    }
    const auto pa = static_cast<uint16_t>(pivot);
    for_each_set_bit(ctx.scratch_z, ctx.scratch_bits, [&](size_t q) {
        if (q == pivot) {
            return;
        }
        const auto qa = static_cast<uint16_t>(q);
        // CNOT(q, pivot) turns Z_q*Z_pivot into Z_pivot with no sign change. Since an active pivot
        // is preferred, a dormant pivot means every Z axis is dormant, so an active q always pairs
        // with an active pivot.
        frame.push(QueuedGateKind::CNOT, qa, pa);
        ctx.emit(q < k ? make_array_cnot(qa, pa) : make_frame_cnot(qa, pa));
    });
    return LocalizedPauli{pa, false, s};
}

void prepare_rotation_axis(CompilerContext &ctx, LocalizedPauli &lp) {
    const uint32_t k = ctx.active_k;
    if (lp.axis < k) {
        if (lp.x_basis) {
            ctx.frame.push(QueuedGateKind::H, lp.axis);
            ctx.emit(make_array_h(lp.axis));
        }
        return;
    }
    if (!lp.x_basis) {
        return;  // a diagonal gate on a dormant axis is a frame-selected phase
    }
    // Axis k is the first dormant axis, so this swap joins two dormant axes.
    const auto ka = static_cast<uint16_t>(k);
    // An X already on axis k, such as axis 2 with k = 2, needs no swap: only the frame H and
    // OP_EXPAND are emitted.
    if (lp.axis != ka) {
        ctx.frame.push(QueuedGateKind::SWAP, lp.axis, ka);
        ctx.emit(make_frame_swap(lp.axis, ka));
        lp.axis = ka;
    }
    ctx.frame.push(QueuedGateKind::H, ka);
    ctx.emit(make_frame_h(ka));
    // OP_EXPAND is emitted before active_k grows, so its history entry holds the old rank.
    ctx.emit(make_expand(ka));
    ctx.active_k = k + 1;
    ctx.peak_rank = std::max(ctx.peak_rank, ctx.active_k);
}

void swap_axes(CompilerContext &ctx, uint16_t a, uint16_t b) {
    if (a == b) {
        return;
    }
    ctx.frame.push(QueuedGateKind::SWAP, a, b);
    // Both axes must be active for an array swap; otherwise the swap is emitted as a frame
    // instruction.
    ctx.emit(a < ctx.active_k && b < ctx.active_k ? make_array_swap(a, b) : make_frame_swap(a, b));
}

}  // namespace quarvo::internal
