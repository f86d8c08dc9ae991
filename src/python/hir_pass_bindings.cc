// The HIR pass base, the two stripping passes and the HIR pass manager.

#include <memory>

#include "hir/drop_non_unitary_pass.h"
#include "hir/hir_module.h"
#include "hir/hir_pass.h"
#include "hir/remove_noise_pass.h"
#include "python/bindings.h"
#include "python/usage_guard.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

// Forwards to a pass owned by Python; the manager's Python object keeps that pass alive.
class BorrowedPass : public HirPass {
   public:
    explicit BorrowedPass(HirPass *pass) : pass_(pass) {}
    void run(HirModule &module) override { pass_->run(module); }

   private:
    HirPass *pass_;  // borrowed, never null
};

}  // namespace

void bind_hir_passes(nb::module_ &m) {
    nb::class_<HirPass>(m, "HirPass", "Abstract base class for HIR optimization passes.");

    nb::class_<RemoveNoisePass, HirPass>(
        m, "RemoveNoisePass",
        "Strips all stochastic noise and readout noise ops from the HIR.\n\n"
        "Removes every NOISE and READOUT_NOISE operation with its noise-site and readout tables and empties\n"
        "the source map. It is not part of the default pass list; compute_reference_syndrome() uses it\n"
        "internally to run noiseless reference shots.")
        .def(nb::init<>());

    nb::class_<DropNonUnitaryPass, HirPass>(
        m, "DropNonUnitaryPass",
        "Drops non-evolution HIR ops so the remaining program is a unitary skeleton.\n\n"
        "Keeps only T gates and phase rotations (with the global weight and final tableau) and clears\n"
        "measurements, feedback, noise, detectors, observables and probes with their counters. It is not\n"
        "part of the default pass list and it is not semantics-preserving.")
        .def(nb::init<>());

    nb::class_<HirPassManager>(m, "HirPassManager", "Runs a sequence of optimization passes over an HirModule.")
        .def(nb::init<>())
        .def(
            "add",
            [](HirPassManager &manager, HirPass *pass) {
                ExclusiveUse changing(&manager, "HirPassManager");
                manager.add_pass(std::make_unique<BorrowedPass>(pass));
            },
            "pass"_a, nb::keep_alive<1, 2>(), "Add an optimization pass. Passes run in the order added.")
        .def(
            "run",
            [](HirPassManager &manager, HirModule &hir) {
                SharedUse running(&manager, "HirPassManager");
                ExclusiveUse rewriting(&hir, "HirModule");
                manager.run(hir);
            },
            "hir"_a,
            "Run all passes on the HIR module in sequence.");
}

}  // namespace quarvo::python
