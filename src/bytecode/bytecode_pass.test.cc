#include "bytecode/bytecode_pass.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hir/hir_module.h"

using namespace quarvo;

namespace {

// Appends one OP_NOISE carrying its tag, so the run order shows in the bytecode.
class TagPass : public BytecodePass {
   public:
    explicit TagPass(uint32_t tag) : tag_(tag) {}
    void run(CompiledModule &program) override { program.bytecode.push_back(make_noise(tag_)); }

   private:
    uint32_t tag_;
};

// Doubles the tag of the last instruction: it only gives the expected result after TagPass ran.
class DoubleLastPass : public BytecodePass {
   public:
    void run(CompiledModule &program) override {
        const uint32_t tag = program.bytecode.back().noise_site_idx;
        program.bytecode.back() = make_noise(2 * tag);
    }
};

class ThrowPass : public BytecodePass {
   public:
    void run(CompiledModule &) override { throw std::runtime_error("pass failed"); }
};

// A program whose noise sites the tags may name, so that every pass output passes the verifier.
CompiledModule program_with_noise_sites() {
    CompiledModule program;
    program.constant_pool.noise_sites.resize(16);
    program.constant_pool.noise_hazards.assign(16, 0.0);
    return program;
}

}  // namespace

TEST(bytecode_pass_manager, empty_manager_leaves_program_untouched) {
    CompiledModule program;
    program.bytecode.push_back(make_frame_h(3));
    BytecodePassManager manager;
    manager.run(program);
    ASSERT_EQ(program.bytecode.size(), 1u);
    EXPECT_EQ(program.bytecode[0], make_frame_h(3));
}

TEST(bytecode_pass_manager, runs_in_order_each_on_previous_output) {
    BytecodePassManager manager;
    manager.add_pass(std::make_unique<TagPass>(5));
    manager.add_pass(std::make_unique<DoubleLastPass>());
    manager.add_pass(std::make_unique<TagPass>(7));
    CompiledModule program = program_with_noise_sites();
    manager.run(program);
    manager.run(program);  // a manager may run any number of times
    ASSERT_EQ(program.bytecode.size(), 4u);
    const uint32_t expected[] = {10, 7, 10, 7};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(program.bytecode[i].noise_site_idx, expected[i]) << i;
    }
}

TEST(bytecode_pass_manager, exception_keeps_effect_of_completed_passes) {
    BytecodePassManager manager;
    manager.add_pass(std::make_unique<TagPass>(1));
    manager.add_pass(std::make_unique<ThrowPass>());
    manager.add_pass(std::make_unique<TagPass>(2));
    CompiledModule program = program_with_noise_sites();
    EXPECT_THROW(manager.run(program), std::runtime_error);
    ASSERT_EQ(program.bytecode.size(), 1u);
    EXPECT_EQ(program.bytecode[0].noise_site_idx, 1u);
    EXPECT_THROW(manager.add_pass(nullptr), std::invalid_argument);
}

TEST(bytecode_pass_manager, refuses_an_output_the_verifier_rejects) {
    BytecodePassManager manager;
    manager.add_pass(std::make_unique<TagPass>(3));
    manager.add_pass(std::make_unique<TagPass>(16));  // one past the last site
    CompiledModule program = program_with_noise_sites();
    try {
        manager.run(program);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find("after bytecode pass 1"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("noise site out of range"), std::string::npos) << e.what();
    }
}
