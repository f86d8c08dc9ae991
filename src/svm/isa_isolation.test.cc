// Checks the ISA isolation rule (svm/README.md). This test disassembles
// the linked test binary (the same objects and link as the Python module) and fails on any function
// outside the avx2/avx512 namespaces that touches a ymm or zmm register.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "svm/dispatch.h"

namespace {

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(isa_isolation, no_wide_registers_outside_the_wide_builds) {
    const std::string exe = self_path();
    ASSERT_FALSE(exe.empty());
    if (std::system("command -v objdump >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "objdump is not installed";
    }
    const std::string cmd = "objdump -d --no-show-raw-insn '" + exe + "'";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe != nullptr);

    // Mangled names of everything inside quarvo::avx2 / quarvo::avx512, lambdas and OpenMP outlines included.
    const std::regex wide_namespace("^_ZZ?N6quarvo(4avx2|6avx512)");
    const std::regex header("^[0-9a-f]+ <(.+)>:$");
    std::set<std::string> offenders;
    bool saw_wide_code = false;
    std::string function;
    char line[8192];
    while (fgets(line, sizeof(line), pipe.get()) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::smatch m;
        if (std::regex_match(text, m, header)) {
            function = m[1];
            continue;
        }
        if (text.find("%ymm") == std::string::npos && text.find("%zmm") == std::string::npos) continue;
        if (std::regex_search(function, wide_namespace)) {
            saw_wide_code = true;
        } else {
            offenders.insert(function);
        }
    }
    if (quarvo::build_compiled(quarvo::Backend::AVX2)) {
        EXPECT_TRUE(saw_wide_code) << "the disassembly shows no vector code in the wide builds";
    } else {
        EXPECT_FALSE(saw_wide_code) << "wide builds are left out, yet their namespaces hold vector code";
    }
    for (const std::string &f : offenders) {
        ADD_FAILURE() << "uses ymm/zmm outside the wide builds: " << f;
    }
}
