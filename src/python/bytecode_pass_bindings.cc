// The bytecode pass base and the bytecode pass manager.

#include <memory>

#include "bytecode/bytecode_pass.h"
#include "bytecode/compiled_module.h"
#include "python/bindings.h"
#include "python/usage_guard.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

// Forwards to a pass owned by Python; the manager's Python object keeps that pass alive.
class BorrowedBytecodePass : public BytecodePass {
   public:
    explicit BorrowedBytecodePass(BytecodePass *pass) : pass_(pass) {}
    void run(CompiledModule &program) override { pass_->run(program); }

   private:
    BytecodePass *pass_;  // borrowed, never null
};

}  // namespace

void bind_bytecode_passes(nb::module_ &m) {
    nb::class_<BytecodePass>(m, "BytecodePass",
                             "Abstract base class for bytecode optimization passes.\n\n"
                             "Each pass receives a mutable Program and may rewrite, reorder or remove its\n"
                             "instructions in place (fusing them into fewer, wider instructions).");

    nb::class_<BytecodePassManager>(m, "BytecodePassManager",
                                    "Runs a sequence of bytecode optimization passes over a Program.")
        .def(nb::init<>())
        .def(
            "add",
            [](BytecodePassManager &manager, BytecodePass *pass) {
                ExclusiveUse changing(&manager, "BytecodePassManager");
                manager.add_pass(std::make_unique<BorrowedBytecodePass>(pass));
            },
            "pass_"_a, nb::keep_alive<1, 2>(), "Add a bytecode optimization pass. Passes run in the order added.")
        .def(
            "run",
            [](BytecodePassManager &manager, CompiledModule &program) {
                SharedUse running(&manager, "BytecodePassManager");
                ExclusiveUse rewriting(&program, "Program");
                manager.run(program);
            },
            "program"_a,
            nb::sig("def run(self, program: Program) -> None"), "Run all bytecode passes on the program in sequence.");
}

}  // namespace quarvo::python
