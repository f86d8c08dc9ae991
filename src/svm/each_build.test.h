#pragma once

// TEST_EACH_BUILD(suite, name) { ... }: one test body run once per interpreter build the CPU can run
// (stim's TEST_EACH_WORD_SIZE_W shape). The body sees `build`, with `build.name` and `build.run` (the
// build's unchecked entry point); failures name the build. Builds the CPU cannot run are reported as
// skipped in the test's output and properties.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "svm/dispatch.h"

namespace quarvo::test_support {

struct Build {
    const char *name;  // "scalar", "avx2" or "avx512"
    BuildEntry run;    // runs a program once on a state, unchecked
    SpanBuildEntry span;  // runs a span of a program, unchecked
    BatchBuildEntry batch;  // runs a program over a batch of shots, unchecked
};

inline std::vector<Build> runnable_builds() {
    std::vector<Build> out;
    for (Backend b : quarvo::runnable_builds(detect_cpu_features())) {
        out.push_back({backend_name(b), build_entry(b), span_build_entry(b), batch_build_entry(b)});
    }
    return out;
}

// The builds this binary lacks or this CPU cannot run, space-separated; empty when it runs all three.
inline std::string skipped_builds() {
    const CpuFeatures f = detect_cpu_features();
    std::string out;
    for (Backend b : {Backend::AVX2, Backend::AVX512}) {
        if (!build_compiled(b) || !cpu_can_run(b, f)) {
            out += (out.empty() ? "" : " ") + std::string(backend_name(b));
        }
    }
    return out;
}

// Runs body once per runnable build, stopping at the first fatal failure.
template <typename Body>
void run_each_build(const Body &body) {
    const std::string skipped = skipped_builds();
    if (!skipped.empty()) {
        ::testing::Test::RecordProperty("skipped_builds", skipped);
        std::printf("[  NOTE    ] not run on %s: not built, or this CPU lacks the features\n", skipped.c_str());
    }
    for (const Build &build : runnable_builds()) {
        SCOPED_TRACE(std::string("interpreter build ") + build.name);
        body(build);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace quarvo::test_support

#define TEST_EACH_BUILD(suite, name)                                                      \
    static void suite##_##name##_each_build(const ::quarvo::test_support::Build &build); \
    TEST(suite, name) { ::quarvo::test_support::run_each_build(suite##_##name##_each_build); } \
    static void suite##_##name##_each_build([[maybe_unused]] const ::quarvo::test_support::Build &build)
