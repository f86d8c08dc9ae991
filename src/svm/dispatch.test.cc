/*
 * Tests the process-wide build choice and the checked entry point execute. The selection rule is
 * checked against fixed CpuFeatures values rather than the host, and it is split into two tests by
 * whether the wide builds are compiled, so each binary runs exactly one of them. The other tests
 * cover the backend names, execute refusing a too-small state before any instruction runs, and the
 * leftover-axes rule between runs.
 */
#include "svm/dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "bytecode/compiled_module.h"
#include "svm/state.h"

using namespace quarvo;

TEST(dispatch, force_isa_selection_rule) {
    const CpuFeatures none{};
    // The rows' expected results pin the field meanings. Clearing the fifth field (no_dq) loses
    // only avx512, while clearing the third (no_bmi2) drops the choice to scalar even with both
    // later flags set.
    const CpuFeatures avx2_only{true, true, true, false, false};
    const CpuFeatures no_dq{true, true, true, true, false};
    const CpuFeatures no_bmi2{true, true, false, true, true};
    const CpuFeatures all{true, true, true, true, true};
    struct Row {
        const char *env;  // null: unset
        CpuFeatures cpu;
        Backend want;
    };
    // Unset, empty and blank values all take the widest runnable build. Forced names ignore case
    // and surrounding whitespace, and a forced wide build the CPU lacks gives its trap rather than
    // a fallback.
    const Row rows[] = {
        {nullptr, all, Backend::AVX512},
        {nullptr, no_dq, Backend::AVX2},
        {nullptr, avx2_only, Backend::AVX2},
        {nullptr, no_bmi2, Backend::SCALAR},
        {nullptr, none, Backend::SCALAR},
        {"", all, Backend::AVX512},
        {"  \t ", avx2_only, Backend::AVX2},
        {" AVX2 ", all, Backend::AVX2},
        {"Avx512", all, Backend::AVX512},
        {"avx512", no_dq, Backend::TRAP_AVX512},
        {"avx512", none, Backend::TRAP_AVX512},
        {"avx2", no_bmi2, Backend::TRAP_AVX2},
        {"avx2", none, Backend::TRAP_AVX2},
        {"\nscalar\n", all, Backend::SCALAR},
        {"SCALAR", none, Backend::SCALAR},
        {"sse", all, Backend::TRAP_UNKNOWN},
        {"avx-512", all, Backend::TRAP_UNKNOWN},
        {"scalar avx2", all, Backend::TRAP_UNKNOWN},
    };
    // The rows expect AVX2 and AVX512 to be selectable with full features, which holds only when
    // both are compiled in.
    if (!build_compiled(Backend::AVX2) || !build_compiled(Backend::AVX512)) {
        GTEST_SKIP() << "the wide builds are not compiled in (generic_only_build_offers_only_scalar covers this)";
    }
    for (const Row &row : rows) {
        EXPECT_EQ(select_backend(row.env, row.cpu), row.want) << (row.env ? row.env : "(unset)");
    }
}

TEST(dispatch, generic_only_build_offers_only_scalar) {
    // Covers binaries built without the wide builds; a binary missing AVX2 is expected to lack
    // AVX512 as well.
    if (build_compiled(Backend::AVX2)) {
        GTEST_SKIP() << "the wide builds are compiled in (force_isa_selection_rule covers this)";
    }
    const CpuFeatures all{true, true, true, true, true};
    EXPECT_FALSE(build_compiled(Backend::AVX512));
    EXPECT_EQ(runnable_builds(all), std::vector<Backend>{Backend::SCALAR});
    // Even with every CPU feature, forcing a wide build gives its trap, and leaving the variable
    // unset gives scalar.
    const std::pair<const char *, Backend> rows[] = {
        {nullptr, Backend::SCALAR}, {"scalar", Backend::SCALAR}, {"avx2", Backend::TRAP_AVX2},
        {"avx512", Backend::TRAP_AVX512}, {"sse", Backend::TRAP_UNKNOWN},
    };
    for (const auto &[env, want] : rows) {
        EXPECT_EQ(select_backend(env, all), want) << (env ? env : "(unset)");
    }
}

TEST(dispatch, backend_names) {
    const std::pair<Backend, std::string> rows[] = {
        {Backend::SCALAR, "scalar"},         {Backend::AVX2, "avx2"},
        {Backend::AVX512, "avx512"},         {Backend::TRAP_UNKNOWN, "trap:unknown"},
        {Backend::TRAP_AVX2, "trap:avx2"},   {Backend::TRAP_AVX512, "trap:avx512"},
    };
    for (const auto &[backend, name] : rows) {
        EXPECT_EQ(backend_name(backend), name);
    }
    EXPECT_EQ(svm_backend(), backend_name(active_backend()));
}

TEST(dispatch, a_state_too_small_for_the_program_is_refused_before_running) {
    struct Row {
        const char *what;  // expected to appear in the message
        std::function<void(CompiledModule &, StateConfig &)> shrink;
    };
    // Each row raises one need of the program above a state that still matches the baseline
    // config. For example, peak_rank 5 exceeds the state's 4, and 65 qubits need two frame words.
    const Row rows[] = {
        {"peak_rank", [](CompiledModule &p, StateConfig &) { p.peak_rank = 5; }},
        {"measurement slots", [](CompiledModule &p, StateConfig &) { p.total_meas_slots = 4; }},
        {"detectors", [](CompiledModule &p, StateConfig &) { p.num_detectors = 3; }},
        {"observables", [](CompiledModule &p, StateConfig &) { p.num_observables = 2; }},
        {"expectation values", [](CompiledModule &p, StateConfig &) { p.num_exp_vals = 2; }},
        {"frame words", [](CompiledModule &p, StateConfig &) { p.num_qubits = 65; }},
        {"frame words", [](CompiledModule &p, StateConfig &) { p.constant_pool.cp_masks = PauliMaskArena(130, 1); }},
    };
    for (const Row &row : rows) {
        CompiledModule program;
        program.num_qubits = 4;
        program.peak_rank = 4;
        program.total_meas_slots = 3;
        program.num_detectors = 2;
        program.num_observables = 1;
        program.num_exp_vals = 1;
        // One instruction is enough, since the refusal must come before it runs.
        program.bytecode.push_back(make_expand(0));
        StateConfig config;
        config.peak_rank = 4;
        config.num_measurements = 3;
        config.num_detectors = 2;
        config.num_observables = 1;
        config.num_exp_vals = 1;
        config.seed = 1;
        row.shrink(program, config);
        SchrodingerState state(config);
        try {
            execute(program, state);
            FAIL() << row.what << ": no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(row.what), std::string::npos) << e.what();
        }
        // active_k still being 0 shows the expand never ran, so the check comes before the kernel.
        EXPECT_EQ(state.active_k, 0u) << row.what;  // nothing ran
    }
}

TEST(dispatch, execute_runs_a_fitting_program_and_refuses_leftover_active_axes) {
    CompiledModule program;
    program.num_qubits = 2;
    program.peak_rank = 2;
    program.bytecode = {make_expand(0), make_expand(1)};
    StateConfig config;
    config.peak_rank = 2;
    config.seed = 3;
    SchrodingerState state(config);
    // With a trap backend, execute can only throw runtime_error; the rest of the test needs a real
    // build.
    if (active_backend() >= Backend::TRAP_UNKNOWN) {
        EXPECT_THROW(execute(program, state), std::runtime_error);
        return;
    }
    execute(program, state);
    // The two expands leave two axes active.
    EXPECT_EQ(state.active_k, 2u);
    // A second run without reset() would expand past the buffer.
    try {
        // active_k 2 plus peak_rank 2 needs 4, above the state's 2, so the rank check refuses the
        // run and its message names reset().
        execute(program, state);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find("reset()"), std::string::npos) << e.what();
    }
    // reset() brings active_k back to 0, so the same program fits again.
    state.reset();
    execute(program, state);
    EXPECT_EQ(state.active_k, 2u);

    SchrodingerState moved(std::move(state));
    // The moved-from state is expected to be refused with std::invalid_argument by the
    // null-amplitude check.
    EXPECT_THROW(execute(program, state), std::invalid_argument);
}
