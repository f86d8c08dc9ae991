// The bytecode pass base, the concrete bytecode passes, the bytecode pass manager and the two
// default-manager functions.

#include <memory>

#include "bytecode/bytecode_pass.h"
#include "bytecode/compiled_module.h"
#include "bytecode/fusion_pass.h"
#include "bytecode/pass_registry.h"
#include "bytecode/single_axis_fusion_pass.h"
#include "bytecode/tile_axis_fusion_pass.h"
#include "hir/hir_pass.h"
#include "python/bindings.h"
#include "python/usage_guard.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

// Forwards to a pass owned by Python; the manager's Python object keeps that pass alive.
class BorrowedBytecodePass : public BytecodePass {
   public:
    // Only the pointer is stored and the wrapper never deletes it, so when the manager's
    // unique_ptr frees the wrapper, the pass object itself stays with Python.
    explicit BorrowedBytecodePass(BytecodePass *pass) : pass_(pass) {}
    // Each run is forwarded to the Python-held pass; one pass object added to two managers is
    // shared by both.
    void run(CompiledModule &program) override { pass_->run(program); }

   private:
    BytecodePass *pass_;  // borrowed, never null
};

}  // namespace

// The abstract base is registered first because every concrete pass below is declared with it as
// base, which is what lets BytecodePassManager.add accept any of them.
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
                // The guard lives until the lambda returns, so it covers add_pass;
                // nb::keep_alive<1, 2> below ties the pass object's lifetime to the manager's,
                // which keeps the borrowed pointer valid.
                ExclusiveUse changing(&manager, "BytecodePassManager");
                manager.add_pass(std::make_unique<BorrowedBytecodePass>(pass));
            },
            "pass_"_a, nb::keep_alive<1, 2>(), "Add a bytecode optimization pass. Passes run in the order added.")
        .def(
            "run",
            [](BytecodePassManager &manager, CompiledModule &program) {
                // Both guards are held for the whole run, a shared one on the manager and an
                // exclusive one on the program being rewritten, and both are released in reverse
                // order when the lambda returns.
                SharedUse running(&manager, "BytecodePassManager");
                ExclusiveUse rewriting(&program, "Program");
                manager.run(program);
            },
            "program"_a,
            nb::sig("def run(self, program: Program) -> None"), "Run all bytecode passes on the program in sequence.");

    // Each concrete pass exposes only a default constructor here, so a pass has no settings
    // visible from Python.
    nb::class_<NoiseBlockPass, BytecodePass>(m, "NoiseBlockPass",
                                             "Coalesces contiguous OP_NOISE instructions into OP_NOISE_BLOCK.")
        .def(nb::init<>());
    nb::class_<ExpandTPass, BytecodePass>(m, "ExpandTPass",
                                          "Fuses OP_EXPAND + OP_ARRAY_T into single OP_EXPAND_T instructions.")
        .def(nb::init<>());
    nb::class_<ExpandRotPass, BytecodePass>(m, "ExpandRotPass",
                                            "Fuses OP_EXPAND + OP_ARRAY_ROT into single OP_EXPAND_ROT instructions.")
        .def(nb::init<>());
    nb::class_<SwapMeasPass, BytecodePass>(
        m, "SwapMeasPass", "Fuses OP_ARRAY_SWAP + OP_MEAS_ACTIVE_INTERFERE into OP_SWAP_MEAS_INTERFERE.")
        .def(nb::init<>());
    nb::class_<MultiGatePass, BytecodePass>(m, "MultiGatePass",
                                            "Fuses sequences of same-type 2-qubit gates into multi-target ops.")
        .def(nb::init<>());
    nb::class_<TileAxisFusionPass, BytecodePass>(
        m, "TileAxisFusionPass", "Fuses 2-qubit tile sequences into OP_ARRAY_U4 with precomputed 4x4 matrices.")
        .def(nb::init<>());
    nb::class_<SingleAxisFusionPass, BytecodePass>(
        m, "SingleAxisFusionPass",
        "Fuses consecutive single-axis ops into OP_ARRAY_U2 with precomputed 2x2 matrices.")
        .def(nb::init<>());

    // The HIR default manager is bound here beside the bytecode one; it returns an HirPassManager,
    // a class registered by bind_hir_passes.
    m.def("default_hir_pass_manager", &default_hir_pass_manager,
          "Return an HirPassManager pre-loaded with the default passes.");
    m.def("default_bytecode_pass_manager", &default_bytecode_pass_manager,
          "Return a BytecodePassManager pre-loaded with the default passes.");
}

}  // namespace quarvo::python
