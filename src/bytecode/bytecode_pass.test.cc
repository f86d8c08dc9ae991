#include "bytecode/bytecode_pass.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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
    CompiledModule program;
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
    CompiledModule program;
    EXPECT_THROW(manager.run(program), std::runtime_error);
    ASSERT_EQ(program.bytecode.size(), 1u);
    EXPECT_EQ(program.bytecode[0].noise_site_idx, 1u);
    EXPECT_THROW(manager.add_pass(nullptr), std::invalid_argument);
}
