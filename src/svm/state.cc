/*
 * Owns the lifetime and per-shot upkeep of a SchrodingerState's amplitude buffer. The constructor
 * sizes the records and frame, then allocates the buffer, either as an explicit huge-page mapping
 * or with aligned_alloc, and starts it at |0...0>. Moves hand the buffer over with take(), and
 * release() frees it. In a factored state, buffer, amplitudes, group_rank, active_k and
 * pending_amplitudes must agree: use_groups lays out the slots, focus_group switches between them,
 * and reset returns every slot to empty. Snapshots copy that part of the state out, and restore or
 * restore_pending writes it back; equal_states compares two states through the same fields.
 */
#include "svm/state.h"

#include <omp.h>
#include <stdint.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "svm/group_focus.h"
#include "svm/parallel_for.h"
#include "svm/state_memory.h"

namespace quarvo {

namespace {

// Allocation granules: a 4096-byte page and a 0x200000-byte (2 MiB) huge page, used both for
// alignment and for rounding sizes up.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kHugePage = 0x200000;
// The constructor and use_groups refuse ranks above this before they shift by them.
constexpr uint32_t kMaxPeakRank = 62;

// Rounds x up to a multiple of unit, e.g. round_up(5000, 4096) = 8192 and round_up(4096, 4096) =
// 4096; unit must be nonzero.
uint64_t round_up(uint64_t x, uint64_t unit) { return (x + unit - 1) / unit * unit; }

#include "svm/parallel_for.inc"

}  // namespace

// Each range parallel_for hands out is cleared with one memset, so the ranges cover [0, count)
// between them.
void zero_amplitudes(std::complex<double> *amps, uint64_t count, bool parallel) {
    parallel_for(count, parallel, [amps](uint64_t begin, uint64_t end) {
        std::memset(static_cast<void *>(amps + begin), 0, (end - begin) * sizeof(std::complex<double>));
    });
}

SchrodingerState::SchrodingerState(StateConfig config) : peak_rank(config.peak_rank) {
    if (config.peak_rank > kMaxPeakRank) {
        peak_rank = 0;
        throw std::invalid_argument("peak_rank >= 63 would cause undefined behavior in 1ULL << peak_rank");
    }
    if (config.seed.has_value()) {
        rng.seed_from(*config.seed);
    } else {
        rng.seed_from_entropy();
    }
    meas_record.assign(config.num_measurements, 0);
    det_record.assign(config.num_detectors, 0);
    obs_record.assign(config.num_observables, 0);
    exp_vals.assign(config.num_exp_vals, 0.0);
    has_exp_vals = config.num_exp_vals != 0;
    // num_qubits 0 with peak_rank 5 gives 5 frame axes; both 0 gives 1, so the frame vectors are
    // never empty.
    num_qubits = config.num_qubits != 0 ? config.num_qubits : (config.peak_rank != 0 ? config.peak_rank : 1);
    // One 64-bit word per 64 axes, rounded up: 70 axes take (70 + 63) / 64 = 2 words.
    frame_x.assign((static_cast<uint64_t>(num_qubits) + 63) / 64, 0);
    frame_z.assign(frame_x.size(), 0);

    // Throws, naming the rank and the bytes, before anything is allocated (the byte count of ranks 59 and
    // up would wrap around; no machine can hold such an array anyway).
    peak_rank = 0;
    check_state_fits(config.peak_rank);
    peak_rank = config.peak_rank;
    // Rank 20 gives 1,048,576 amplitudes of 16 bytes each, 16 MiB before rounding.
    array_size = uint64_t{1} << config.peak_rank;
    // Rank 0 is 16 bytes, rounded up to one 4096-byte page.
    const uint64_t bytes = round_up(array_size * sizeof(std::complex<double>), kPage);
    // Only buffers of at least 2 MiB, which is rank 17 (2^17 * 16 bytes) and up, try huge pages;
    // rank 16 (1 MiB) takes the plain path.
    if (bytes > kHugePage - 1) {
        const uint64_t t = round_up(bytes, kHugePage);
        // MAP_HUGETLB fails when the system has no huge pages to give; the code then falls back to
        // aligned_alloc below rather than throwing.
        void *mapped = mmap(nullptr, t, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
        if (mapped != MAP_FAILED) {
            // A fresh anonymous mapping already reads as zero.
            amplitudes = static_cast<std::complex<double> *>(mapped);
            huge_mapped = true;
            alloc_bytes = t;
            amplitudes[0] = {1.0, 0.0};
            buffer = amplitudes;
            // Runs last, as use_groups may replace this buffer with a larger one and reads
            // amplitudes[0] as the scalar to carry over.
            use_groups(config.group_slots, config.group_rank);
            return;
        }
        // t is a multiple of kHugePage, as aligned_alloc requires of its size. madvise only asks
        // for transparent huge pages, and its result is not checked.
        void *block = std::aligned_alloc(kHugePage, t);
        if (block == nullptr) {
            // Sizes go back to 0 before throwing, so no field claims a buffer that was never had.
            array_size = 0;
            peak_rank = 0;
            throw std::bad_alloc();
        }
        madvise(block, t, MADV_HUGEPAGE);
        amplitudes = static_cast<std::complex<double> *>(block);
        alloc_bytes = t;
    } else {
        void *block = std::aligned_alloc(kPage, bytes);
        if (block == nullptr) {
            array_size = 0;
            peak_rank = 0;
            throw std::bad_alloc();
        }
        amplitudes = static_cast<std::complex<double> *>(block);
        alloc_bytes = bytes;
    }
    // Unlike the mapping, aligned_alloc memory has undefined contents, so the whole array is
    // zeroed before amplitude 0 is set.
    zero_amplitudes(amplitudes, array_size, runs_parallel(config.peak_rank));
    amplitudes[0] = {1.0, 0.0};
    buffer = amplitudes;
    use_groups(config.group_slots, config.group_rank);
}

// Frees through buffer, not amplitudes, because in a factored state amplitudes points into a slot;
// huge_mapped chooses munmap or free to match how the block was obtained. A second call frees
// nothing.
void SchrodingerState::release() noexcept {
    if (buffer != nullptr) {
        if (huge_mapped) {
            munmap(buffer, alloc_bytes);
        } else {
            std::free(buffer);
        }
    }
    amplitudes = nullptr;
    buffer = nullptr;
    huge_mapped = false;
    array_size = 0;
    alloc_bytes = 0;
}

// Does not free this state's own buffer: the move constructor starts with none, and operator=
// calls release() first. The generator is copied, so the source keeps an equal one.
void SchrodingerState::take(SchrodingerState &other) noexcept {
    frame_x = std::move(other.frame_x);
    frame_z = std::move(other.frame_z);
    num_qubits = other.num_qubits;
    active_k = other.active_k;
    discarded = other.discarded;
    has_exp_vals = other.has_exp_vals;
    meas_record = std::move(other.meas_record);
    det_record = std::move(other.det_record);
    obs_record = std::move(other.obs_record);
    next_noise_site = other.next_noise_site;
    forced_fault_mode = other.forced_fault_mode;
    forced_noise_sites = std::move(other.forced_noise_sites);
    forced_readout_entries = std::move(other.forced_readout_entries);
    forced_noise_cursor = other.forced_noise_cursor;
    forced_readout_cursor = other.forced_readout_cursor;
    dust_clamps = other.dust_clamps;
    gamma = other.gamma;
    amplitudes = other.amplitudes;
    buffer = other.buffer;
    group_slots = other.group_slots;
    group_stride = other.group_stride;
    focused_group = other.focused_group;
    group_rank = std::move(other.group_rank);
    pending_amplitudes = other.pending_amplitudes;
    array_size = other.array_size;
    alloc_bytes = other.alloc_bytes;
    peak_rank = other.peak_rank;
    huge_mapped = other.huge_mapped;
    rng = other.rng;
    exp_vals = std::move(other.exp_vals);
    forced_outcomes = other.forced_outcomes;
    log_prob = other.log_prob;
    forced_possible = other.forced_possible;
    last_program = other.last_program;

    // The source keeps its other scalars but no buffer, no vectors and no forced bookkeeping.
    other.amplitudes = nullptr;
    // With buffer null, the source's destructor frees nothing, so only this state owns the block.
    other.buffer = nullptr;
    other.group_slots = 0;
    other.group_stride = 0;
    other.focused_group = 0;
    other.group_rank.clear();
    other.pending_amplitudes = nullptr;
    other.huge_mapped = false;
    other.array_size = 0;
    other.alloc_bytes = 0;
    other.peak_rank = 0;
    other.active_k = 0;
    other.frame_x.clear();
    other.frame_z.clear();
    other.meas_record.clear();
    other.det_record.clear();
    other.obs_record.clear();
    other.forced_noise_sites.clear();
    other.forced_readout_entries.clear();
    other.exp_vals.clear();
    other.forced_outcomes = {};
    other.log_prob = 0.0;
    other.forced_possible = true;
    other.last_program = 0;
}

// pending_amplitudes holds interleaved doubles, the same bytes as complex<double>: active_k 3
// copies 8 * 16 = 128 bytes.
void SchrodingerState::take_pending_amplitudes() {
    if (pending_amplitudes == nullptr) {
        return;
    }
    std::memcpy(static_cast<void *>(amplitudes), static_cast<const void *>(pending_amplitudes),
                (uint64_t{1} << active_k) * sizeof(std::complex<double>));
    pending_amplitudes = nullptr;
}

const std::complex<double> *SchrodingerState::current_amplitudes() const {
    // The cast relies on std::complex<double> having the layout of two doubles, real part first.
    return pending_amplitudes != nullptr ? reinterpret_cast<const std::complex<double> *>(pending_amplitudes)
                                         : amplitudes;
}

SchrodingerState::SchrodingerState(SchrodingerState &&other) noexcept { take(other); }

SchrodingerState &SchrodingerState::operator=(SchrodingerState &&other) noexcept {
    // Without this check, a self-move would release the buffer and then take the freed pointer
    // back.
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

SchrodingerState::~SchrodingerState() { release(); }

void SchrodingerState::reset() {
    if (group_slots != 0 && amplitudes != nullptr) {
        // Every group's array back to empty, slot 0 focused.
        group_rank[focused_group] = pending_amplitudes == nullptr ? active_k : 0;
        for (uint32_t s = 0; s < group_slots; ++s) {
            // Zeroes only the first 2^rank amplitudes of each slot, the part that slot used.
            zero_amplitudes(buffer + s * group_stride, uint64_t{1} << group_rank[s], runs_parallel(group_rank[s]));
            group_rank[s] = 0;
        }
        focused_group = 0;
        amplitudes = buffer;
        active_k = 0;
    }
    if (amplitudes != nullptr) {
        // Pending amplitudes never reached the buffer: its prefix is stale already.
        if (pending_amplitudes == nullptr) {
            zero_amplitudes(amplitudes, uint64_t{1} << active_k, runs_parallel(active_k));
        }
        // After the grouped branch, amplitudes is the buffer with active_k 0, so the lines above
        // zeroed just amplitude 0.
        amplitudes[0] = {1.0, 0.0};
    }
    pending_amplitudes = nullptr;
    std::fill(frame_x.begin(), frame_x.end(), 0);
    std::fill(frame_z.begin(), frame_z.end(), 0);
    active_k = 0;
    gamma = {1.0, 0.0};
    if (discarded) {
        // A discarded shot may have stopped halfway through writing its records.
        std::fill(meas_record.begin(), meas_record.end(), 0);
        std::fill(det_record.begin(), det_record.end(), 0);
        discarded = false;
    }
    // obs_record is XOR-accumulated, so it has to start from zero on every shot, discarded or not.
    std::fill(obs_record.begin(), obs_record.end(), 0);
    if (has_exp_vals) {
        std::fill(exp_vals.begin(), exp_vals.end(), 0.0);
    }
    // The cursors restart at the head of the k-fault lists; the lists and next_noise_site stay as
    // they are.
    forced_noise_cursor = 0;
    forced_readout_cursor = 0;
    forced_outcomes = {};
    log_prob = 0.0;
    forced_possible = true;
}

void SchrodingerState::reseed(uint64_t seed) { rng.seed_from(seed); }

void SchrodingerState::use_groups(uint32_t slots, uint32_t rank) {
    // Slot s starts at s * stride; rank 4 gives a stride of 16 amplitudes.
    const uint64_t stride = slots != 0 ? uint64_t{1} << rank : 0;
    // Any nonzero rank, whether the focused one or a kept slot's, means axes are live in the
    // current layout.
    bool active = active_k != 0;
    for (uint32_t s = 0; s < group_slots; ++s) {
        active = active || (s != focused_group && group_rank[s] != 0);
    }
    // A grouped program starts from slot 0 with every array empty.
    if (slots == group_slots && stride == group_stride && (slots == 0 || (focused_group == 0 && !active))) {
        return;
    }
    if (active) {
        throw std::invalid_argument("the state's active axes are laid out for another program (call reset() first)");
    }
    // The pending array is brought in first, so amplitudes[0] is the true scalar carried into the
    // new slot 0.
    take_pending_amplitudes();
    const std::complex<double> scalar = amplitudes[0];
    // Buffer too small: rank 4 with 3 slots and array_size 32 gives 32 >> 4 = 2 < 3. The rank
    // check also keeps the shift width below 64.
    if (slots != 0 && (rank > kMaxPeakRank || slots > (array_size >> rank))) {
        // A state made for the program's peak rank may be too small for its group arrays: a larger buffer.
        uint32_t needed = rank;
        while ((uint64_t{1} << (needed - rank)) < slots) ++needed;
        check_state_fits(needed);
        const uint64_t size = uint64_t{1} << needed;
        const uint64_t bytes = round_up(size * sizeof(std::complex<double>), kPage);
        void *block = std::aligned_alloc(kPage, bytes);
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        // The old buffer is released only after the new one was obtained, so a failed allocation
        // leaves the state as it was. The new block is never huge-mapped, which matches the false
        // that release() sets.
        release();
        buffer = amplitudes = static_cast<std::complex<double> *>(block);
        array_size = size;
        alloc_bytes = bytes;
        peak_rank = needed;
        zero_amplitudes(amplitudes, size, runs_parallel(needed));
    }
    group_slots = slots;
    group_stride = stride;
    group_rank.assign(slots, 0);
    focused_group = 0;
    amplitudes = buffer;
    amplitudes[0] = scalar;
}

// Saves the leaving slot's rank, since group_rank's focused entry is stale. Assumes s <
// group_slots; nothing checks it.
void SchrodingerState::focus_group(uint32_t s) {
    group_rank[focused_group] = active_k;
    if (active_k == 0) {
        gamma *= amplitudes[0];  // an ended group's scalar
    }
    focused_group = s;
    amplitudes = buffer + s * group_stride;
    active_k = group_rank[s];
    if (active_k == 0) {
        // The arriving slot's old scalar, if any, already went into gamma when it was left, so
        // resetting it to 1 loses nothing.
        amplitudes[0] = {1.0, 0.0};
    }
    // With s = 1.0 this only renormalizes: multiplying in a group's scalar may have pushed gamma
    // out of range.
    scale_magnitude(1.0);
}

// Gives the newly focused array as interleaved doubles.
double *exec_group_focus(SchrodingerState &state, uint32_t slot) {
    state.focus_group(slot);
    return reinterpret_cast<double *>(state.amplitudes);
}

// The product gamma * amplitudes is unchanged: with gamma 1e-101, m is 1e-202 < 1e-200 and r is
// 1e-101, so the 2^active_k amplitudes are multiplied by 1e-101 and gamma becomes 1. m == 0 is
// left alone, which avoids dividing by zero. Only the focused array is scaled, which is enough
// because the state is a product of the group arrays.
void SchrodingerState::scale_magnitude(double s) {
    gamma = {gamma.real() * s, gamma.imag() * s};
    const double m = gamma.real() * gamma.real() + gamma.imag() * gamma.imag();
    if (m > 1.0000000000000001e200 || (m > 0.0 && m < 1e-200)) {
        const double r = std::sqrt(m);
        const uint64_t n = uint64_t{1} << active_k;
        for (uint64_t i = 0; i < n; ++i) {
            amplitudes[i] = {amplitudes[i].real() * r, amplitudes[i].imag() * r};
        }
        gamma = {gamma.real() / r, gamma.imag() / r};
    }
}

void StateSnapshot::take(const SchrodingerState &state) {
    active_k = state.active_k;
    discarded = state.discarded;
    gamma = state.gamma;
    frame_x = state.frame_x;
    frame_z = state.frame_z;
    const std::complex<double> *array = state.current_amplitudes();
    // Reads through current_amplitudes, so a pending array is captured without being copied into
    // the buffer first.
    amplitudes.assign(array, array + (uint64_t{1} << state.active_k));
    focused_group = state.focused_group;
    group_rank = state.group_rank;
    group_arrays.clear();
    for (uint32_t s = 0; s < state.group_slots; ++s) {
        if (s == state.focused_group) {
            // The state's entry for the focused slot is stale, so the snapshot records active_k in
            // its place.
            group_rank[s] = state.active_k;
        } else {
            const std::complex<double> *g = state.buffer + s * state.group_stride;
            // Unfocused arrays are packed back to back in slot order, each 2^rank long; restore
            // walks them in the same order.
            group_arrays.insert(group_arrays.end(), g, g + (uint64_t{1} << group_rank[s]));
        }
    }
    meas_record = state.meas_record;
    det_record = state.det_record;
    obs_record = state.obs_record;
    exp_vals = state.exp_vals;
}

namespace {

// Everything but the array: copied into the state's own vectors, which keep their storage.
void restore_all_but_array(const StateSnapshot &snapshot, SchrodingerState &state) {
    // std::copy writes into the state's existing storage, so the state's vectors must be at least
    // as long as the snapshot's: a state of the same program.
    state.active_k = snapshot.active_k;
    state.discarded = snapshot.discarded;
    state.gamma = snapshot.gamma;
    std::copy(snapshot.frame_x.begin(), snapshot.frame_x.end(), state.frame_x.begin());
    std::copy(snapshot.frame_z.begin(), snapshot.frame_z.end(), state.frame_z.begin());
    std::copy(snapshot.meas_record.begin(), snapshot.meas_record.end(), state.meas_record.begin());
    std::copy(snapshot.det_record.begin(), snapshot.det_record.end(), state.det_record.begin());
    std::copy(snapshot.obs_record.begin(), snapshot.obs_record.end(), state.obs_record.begin());
    std::copy(snapshot.exp_vals.begin(), snapshot.exp_vals.end(), state.exp_vals.begin());
}

}  // namespace

void StateSnapshot::restore(SchrodingerState &state) const {
    restore_all_but_array(*this, state);
    state.pending_amplitudes = nullptr;
    // The slot layout itself (group_slots, group_stride) is not restored; it must already match
    // the snapshot's.
    if (state.group_slots != 0) {
        state.focused_group = focused_group;
        state.group_rank = group_rank;
        // amplitudes must point at the snapshot's focused slot before the final memcpy writes the
        // focused array there.
        state.amplitudes = state.buffer + focused_group * state.group_stride;
        const std::complex<double> *from = group_arrays.data();
        for (uint32_t s = 0; s < state.group_slots; ++s) {
            if (s != focused_group) {
                const uint64_t n = uint64_t{1} << group_rank[s];
                std::memcpy(static_cast<void *>(state.buffer + s * state.group_stride), static_cast<const void *>(from),
                            n * sizeof(std::complex<double>));
                from += n;
            }
        }
    }
    std::memcpy(static_cast<void *>(state.amplitudes), static_cast<const void *>(amplitudes.data()),
                amplitudes.size() * sizeof(std::complex<double>));
}

void StateSnapshot::restore_pending(SchrodingerState &state) const {
    if (state.group_slots != 0) {
        restore(state);  // a factored state restores every array at once
        return;
    }
    restore_all_but_array(*this, state);
    // Keeps a pointer into this snapshot's vector, so the snapshot must stay alive and unchanged
    // until the shot takes or drops it.
    state.pending_amplitudes = reinterpret_cast<const double *>(amplitudes.data());
}

uint64_t StateSnapshot::bytes() const {
    // 16 bytes per amplitude, 4 per group rank, 16 per frame word (X and Z together), 1 per record
    // byte, 8 per expectation value. With active_k 3, 2 frame words and 5 measurements: 128 + 32 +
    // 5 = 165.
    return 16 * amplitudes.size() + 16 * group_arrays.size() + 4 * group_rank.size() + 16 * frame_x.size() + meas_record.size() + det_record.size() +
           obs_record.size() + 8 * exp_vals.size();
}

uint64_t snapshot_bytes(const SchrodingerState &state) {
    uint64_t groups = 4 * static_cast<uint64_t>(state.group_slots);
    for (uint32_t s = 0; s < state.group_slots; ++s) {
        // Each unfocused slot holds 16 << rank bytes; the focused one is counted through active_k
        // below.
        groups += s != state.focused_group ? uint64_t{16} << state.group_rank[s] : 0;
    }
    return groups + (uint64_t{16} << state.active_k) + 16 * state.frame_x.size() + state.meas_record.size() +
           state.det_record.size() + state.obs_record.size() + 8 * state.exp_vals.size();
}

bool equal_states(const SchrodingerState &a, const SchrodingerState &b, const StateComparison &leave_out) {
    if (a.active_k != b.active_k || a.discarded != b.discarded || a.gamma != b.gamma ||
        a.det_record != b.det_record || a.obs_record != b.obs_record || a.exp_vals != b.exp_vals ||
        a.meas_record.size() != b.meas_record.size() || a.frame_x.size() != b.frame_x.size()) {
        return false;
    }
    for (size_t i = 0; i < a.meas_record.size(); ++i) {
        if (i != leave_out.except_slot && a.meas_record[i] != b.meas_record[i]) return false;
    }
    const uint32_t k = a.active_k;
    for (size_t w = 0; w < a.frame_x.size(); ++w) {
        uint64_t compared = ~uint64_t{0};
        if (!leave_out.dormant_frame) {
            // Frame mask: with dormant_frame false, only axes below active_k are compared. For k =
            // 70, word 0 compares all 64 bits, word 1 only the low 6 (70 - 64), and word 2 none.
            compared = w * 64 >= k ? 0 : k - w * 64 >= 64 ? ~uint64_t{0} : (uint64_t{1} << (k - w * 64)) - 1;
        }
        if (((a.frame_x[w] ^ b.frame_x[w]) | (a.frame_z[w] ^ b.frame_z[w])) & compared) return false;
    }
    if (a.group_slots != b.group_slots || a.focused_group != b.focused_group) return false;
    for (uint32_t s = 0; s < a.group_slots; ++s) {
        if (s == a.focused_group) continue;
        const uint32_t r = a.group_rank[s];
        if (r != b.group_rank[s]) return false;
        if (leave_out.amplitudes && std::memcmp(static_cast<const void *>(a.buffer + s * a.group_stride),
                                                static_cast<const void *>(b.buffer + s * b.group_stride),
                                                uint64_t{16} << r) != 0) {
            return false;
        }
    }
    // The focused array is compared through current_amplitudes, so a pending array matches the
    // same amplitudes held in the buffer.
    return !leave_out.amplitudes ||
           std::memcmp(static_cast<const void *>(a.current_amplitudes()),
                       static_cast<const void *>(b.current_amplitudes()), uint64_t{16} << k) == 0;
}

}  // namespace quarvo
