/*
 * Builds the plain-data ExecContext that an interpreter build reads, from a program and a state.
 * context_for fills in the whole-program defaults, and the span overload then narrows the range
 * and chooses the loop variant. The static_asserts require the Exec mirror structs to match the
 * fused pool entries byte for byte, which the reinterpret_casts of the u2 and u4 pools rely on.
 */
#include "svm/exec_context.h"

#include <algorithm>
#include <cstddef>

#include "bytecode/compiled_module.h"
#include "svm/defer_class.h"
#include "svm/state.h"

namespace quarvo {

// The builds read the fused entries through the mirrors above; their layouts must agree byte for byte.
static_assert(sizeof(ExecU2Entry) == sizeof(FusedU2Entry));
static_assert(offsetof(ExecU2Entry, matrices) == offsetof(FusedU2Entry, matrices));
static_assert(offsetof(ExecU2Entry, phases) == offsetof(FusedU2Entry, phases));
static_assert(offsetof(ExecU2Entry, out_bits) == offsetof(FusedU2Entry, out_bits));
static_assert(sizeof(ExecU4Variant) == sizeof(FusedU4Variant));
static_assert(offsetof(ExecU4Variant, matrix) == offsetof(FusedU4Variant, matrix));
static_assert(offsetof(ExecU4Variant, phase) == offsetof(FusedU4Variant, phase));
static_assert(offsetof(ExecU4Variant, out_bits) == offsetof(FusedU4Variant, out_bits));
// Sixteen variants fill an entry with no padding, so entry i starts at variant 16 * i.
static_assert(sizeof(FusedU4Entry) == 16 * sizeof(ExecU4Variant));
// This lets the complex amplitudes and gamma be read as (re, im) double pairs through the casts
// below.
static_assert(sizeof(std::complex<double>) == 2 * sizeof(double));

namespace {

ExecContext context_for(const CompiledModule &program, SchrodingerState &state) {
    const ConstantPool &pool = program.constant_pool;
    // The context is value-initialised, so any field not set below starts as zero or null.
    ExecContext ctx{};
    ctx.program = &program;
    ctx.state = &state;
    ctx.code = program.bytecode.data();
    ctx.num_instructions = program.bytecode.size();
    ctx.begin_pc = 0;
    ctx.end_pc = ctx.num_instructions;
    ctx.noise_runs = nullptr;
    ctx.defer_array = false;
    ctx.step_noise_runs = false;
    ctx.grouped = program.group_slots != 0;
    ctx.counts = nullptr;
    ctx.u2 = reinterpret_cast<const ExecU2Entry *>(pool.u2_matrices.data());
    ctx.u4 = reinterpret_cast<const ExecU4Variant *>(pool.u4_matrices.data());
    ctx.exp_val_x = pool.exp_val_masks.x_words.data();
    ctx.exp_val_z = pool.exp_val_masks.z_words.data();
    ctx.exp_val_signs = pool.exp_val_masks.signs.data();
    ctx.exp_val_words = pool.exp_val_masks.num_words;
    ctx.frame_x = state.frame_x.data();
    ctx.frame_z = state.frame_z.data();
    // The width comes from frame_x alone; check_state_fits has already required frame_z to be at
    // least as wide as the program needs.
    ctx.frame_words = static_cast<uint32_t>(state.frame_x.size());
    ctx.amplitudes = reinterpret_cast<double *>(state.amplitudes);
    ctx.pending_amplitudes = &state.pending_amplitudes;
    ctx.gamma = reinterpret_cast<double *>(&state.gamma);
    ctx.active_k = &state.active_k;
    ctx.dust_clamps = &state.dust_clamps;
    ctx.meas_record = state.meas_record.data();
    ctx.exp_vals = state.exp_vals.data();
    ctx.next_noise_site = &state.next_noise_site;
    ctx.rng = &state.rng;
    return ctx;
}

}  // namespace

ExecContext make_exec_context(const CompiledModule &program, SchrodingerState &state) {
    // The whole-program run never defers, so a restored shot's pending amplitudes are taken in
    // before it starts, as the span overload does when not deferring.
    state.take_pending_amplitudes();
    return context_for(program, state);
}

ExecContext make_exec_context(const CompiledModule &program, SchrodingerState &state, const RunSpan &span) {
    ExecContext ctx = context_for(program, state);
    // Clamps end to the program length and begin to end, so begin_pc <= end_pc <=
    // num_instructions. For example, begin 10 on 8 instructions gives an empty run at 8.
    ctx.end_pc = std::min<uint64_t>(span.end_pc, ctx.num_instructions);
    ctx.begin_pc = std::min<uint64_t>(span.begin_pc, ctx.end_pc);
    // Deferral needs a noise-run table, the span's request and an array of at least
    // kDeferMinActive axes; without all three the run uses the ordinary loop.
    ctx.defer_array = span.noise_runs != nullptr && span.defer_array && program.array_rank() >= kDeferMinActive;
    ctx.step_noise_runs = span.step_noise_runs;
    // Neither stepping nor deferring: the plain loop.
    ctx.noise_runs = ctx.defer_array || span.step_noise_runs ? span.noise_runs : nullptr;
    ctx.counts = span.counts;
    if (!ctx.defer_array) {
        state.take_pending_amplitudes();  // only the deferring loop copies them in when first needed
    }
    return ctx;
}

}  // namespace quarvo
