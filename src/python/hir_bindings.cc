// The Heisenberg IR: operation types, operation views, modules and the trace entry point.

#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>

#include "hir/hir_text.h"
#include "frontend/circuit.h"
#include "hir/hir_module.h"
#include "hir/trace.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

// A view of one operation of a HirModule that keeps the module alive. It holds the operation's position
// rather than its address: a pass may shrink or reallocate the operation list, and a stale view must raise
// instead of reading freed memory.
struct PyHeisenbergOp {
    size_t position;     // index into module->ops
    HirModule *module;   // reaches the operation and its mask
    nb::object owner;    // the Python HirModule owning *module

    // The position is checked against the current op count on every access, so a view pointing
    // past the end of a shrunken list raises IndexError.
    const HeisenbergOp &op() const {
        if (position >= module->ops.size()) {
            throw nb::index_error("HeisenbergOp refers to an operation that no longer exists in its HirModule");
        }
        return module->ops[position];
    }

    // There is no mask when mask_idx is kNoMask or not below pauli_masks.capacity(); sign,
    // pauli_string and text all go through this check.
    std::optional<ConstPauliMaskView> mask() const {
        const HeisenbergOp &o = op();
        if (o.mask_idx == kNoMask || o.mask_idx >= module->pauli_masks.capacity()) {
            return std::nullopt;
        }
        // std::as_const selects the const overload of at, which yields the ConstPauliMaskView that
        // the optional holds.
        return std::as_const(*module).pauli_masks.at(o.mask_idx);
    }

    bool sign() const {
        const auto m = mask();
        // An operation without a mask reports False; otherwise the mask's sign decides, and any
        // non-zero value means True.
        return m && *m->sign != 0;
    }

    std::string pauli_string() const {
        const auto m = mask();
        // The module's qubit labels name the qubits in the text; an operation without a mask
        // prints as '+I'.
        return m ? format_pauli_mask(*m, module->qubit_labels) : std::string("+I");
    }

    // The optional mask is passed to format_hir_op as is, so that function decides how an
    // operation without a mask is written.
    std::string text() const { return format_hir_op(op(), mask(), module->qubit_labels); }
};

// The common keys come first, and the switch then adds the type-specific ones: a MEASURE op with
// index 4 adds meas_record_idx 4, while an OBSERVABLE adds both its index and its aux value.
nb::dict op_as_dict(const PyHeisenbergOp &v) {
    const HeisenbergOp &op = v.op();
    nb::dict d;
    d["op_type"] = op_type_to_str(op.op_type);
    d["pauli_string"] = v.pauli_string();
    d["is_dagger"] = op.is_dagger();
    d["is_hidden"] = op.is_hidden();
    d["sign"] = v.sign();
    switch (op.op_type) {
        // A T gate carries no index, so no key is added for it.
        case OpType::T_GATE: break;
        case OpType::MEASURE: d["meas_record_idx"] = op.index; break;
        case OpType::CONDITIONAL_PAULI: d["controlling_meas"] = op.index; break;
        case OpType::NOISE: d["noise_site_idx"] = op.index; break;
        case OpType::READOUT_NOISE: d["readout_noise_idx"] = op.index; break;
        // A phase rotation reports its angle alpha instead of an index.
        case OpType::PHASE_ROTATION: d["alpha"] = op.alpha; break;
        case OpType::DETECTOR: d["detector_idx"] = op.index; break;
        case OpType::OBSERVABLE:
            d["observable_idx"] = op.index;
            d["observable_target_list_idx"] = op.aux;
            break;
        case OpType::EXP_VAL: d["exp_val_idx"] = op.index; break;
    }
    return d;
}

// The view borrows a new reference to owner, so the Python HirModule stays alive as long as any
// view of it exists.
nb::object view_of(HirModule &module, nb::handle owner, size_t position) {
    return nb::cast(PyHeisenbergOp{position, &module, nb::borrow(owner)});
}

// The circuit's qubit count: the module's masks may leave out qubits no operation acts on.
uint32_t reported_num_qubits(const HirModule &h) { return std::max(h.num_qubits, h.num_circuit_qubits); }

// Adding each comparison result as 0 or 1 counts every T_GATE operation once.
size_t count_t_gates(const HirModule &h) {
    size_t n = 0;
    for (const HeisenbergOp &op : h.ops) {
        n += op.op_type == OpType::T_GATE;
    }
    return n;
}

std::string module_text(const HirModule &h) {
    std::string out;
    for (size_t i = 0; i < h.ops.size(); ++i) {
        const HeisenbergOp &op = h.ops[i];
        std::optional<ConstPauliMaskView> mask;
        // This is the same mask rule as PyHeisenbergOp::mask, so str() of the module and of each
        // view agree.
        if (op.mask_idx != kNoMask && op.mask_idx < h.pauli_masks.capacity()) {
            mask = h.pauli_masks.at(op.mask_idx);
        }
        // Each line starts with the operation's index, as in '0: ...', and every line ends in a
        // newline, including the last.
        out += std::to_string(i) + ": " + format_hir_op(op, mask, h.qubit_labels) + "\n";
    }
    return out;
}

}  // namespace

void bind_hir(nb::module_ &m) {
    nb::enum_<OpType>(m, "OpType", "Heisenberg IR operation types")
        .value("T_GATE", OpType::T_GATE)
        .value("MEASURE", OpType::MEASURE)
        .value("CONDITIONAL_PAULI", OpType::CONDITIONAL_PAULI)
        .value("NOISE", OpType::NOISE)
        .value("READOUT_NOISE", OpType::READOUT_NOISE)
        .value("PHASE_ROTATION", OpType::PHASE_ROTATION)
        .value("DETECTOR", OpType::DETECTOR)
        .value("OBSERVABLE", OpType::OBSERVABLE)
        .value("EXP_VAL", OpType::EXP_VAL);

    // No constructor is bound, so a HeisenbergOp comes only from indexing or iterating a
    // HirModule.
    nb::class_<PyHeisenbergOp>(m, "HeisenbergOp", "A single abstract operation in the Heisenberg IR")
        .def_prop_ro("op_type", [](const PyHeisenbergOp &v) { return v.op().op_type; }, "The operation type")
        .def_prop_ro("is_dagger", [](const PyHeisenbergOp &v) { return v.op().is_dagger(); },
                     "True for a T-dagger gate")
        .def_prop_ro("is_hidden", [](const PyHeisenbergOp &v) { return v.op().is_hidden(); },
                     "True for a measurement record created by a reset")
        .def_prop_ro("sign", &PyHeisenbergOp::sign,
                     "Sign bit of the operation's Pauli (False when the operation has none)")
        .def_prop_ro("pauli_string", &PyHeisenbergOp::pauli_string,
                     "The operation's signed Pauli product, e.g. '+X0*Z3' ('+I' when it has none)")
        .def("as_dict", &op_as_dict, nb::sig("def as_dict(self) -> dict[str, typing.Any]"), "Return a JSON-friendly dictionary representation.")
        .def("__str__", &PyHeisenbergOp::text)
        .def("__repr__", [](const PyHeisenbergOp &v) { return "<HeisenbergOp: " + v.text() + ">"; });

    nb::class_<HirModule>(m, "HirModule", "Heisenberg Intermediate Representation")
        .def_prop_ro("num_ops", [](const HirModule &h) { return h.ops.size(); })
        .def_prop_ro("num_t_gates", &count_t_gates)
        .def_prop_ro("num_qubits", &reported_num_qubits, "Qubits of the traced circuit")
        .def_prop_ro("num_measurements", [](const HirModule &h) { return h.num_measurements; })
        .def_prop_ro("num_detectors", [](const HirModule &h) { return h.num_detectors; })
        .def_prop_ro("num_observables", [](const HirModule &h) { return h.num_observables; })
        .def_prop_ro("num_exp_vals", [](const HirModule &h) { return h.num_exp_vals; })
        .def_prop_ro(
            "source_map",
            [](const HirModule &h) {
                nb::list out;
                // source_map is copied into fresh nested lists, one inner list of lines per entry,
                // so changing the result does not reach the module.
                for (const auto &lines : h.source_map) {
                    nb::list inner;
                    for (uint32_t line : lines) {
                        inner.append(line);
                    }
                    out.append(inner);
                }
                return out;
            },
            nb::sig("def source_map(self) -> list[list[int]]"),
            "Source line mapping parallel to ops (list of list of uint32).")
        .def("__len__", [](const HirModule &h) { return h.ops.size(); }, "Return the number of HIR operations.")
        .def(
            "__getitem__",
            [](nb::pointer_and_handle<HirModule> self, int64_t index) {
                // Negative indices count from the end as in Python: with 4 ops, -1 becomes 3,
                // while -5 becomes -1 and then raises IndexError.
                const int64_t n = static_cast<int64_t>(self.p->ops.size());
                if (index < 0) {
                    index += n;
                }
                if (index < 0 || index >= n) {
                    throw nb::index_error("HirModule index out of range");
                }
                // The returned view is tied to this module's Python object and holds only the
                // position.
                return view_of(*self.p, self.h, static_cast<size_t>(index));
            },
            "index"_a, nb::sig("def __getitem__(self, index: int) -> HeisenbergOp"),
            "Return the HIR operation at the given index.")
        .def(
            "__iter__",
            [](nb::pointer_and_handle<HirModule> self) {
                // All views are built up front and an iterator over that list is returned, so ops
                // added during iteration are not visited, and views past a new, shorter end raise
                // IndexError when used.
                nb::list views;
                for (size_t i = 0; i < self.p->ops.size(); ++i) {
                    views.append(view_of(*self.p, self.h, i));
                }
                return nb::iter(views);
            },
            nb::sig("def __iter__(self) -> typing.Iterator[HeisenbergOp]"))
        .def(
            "as_dict",
            [](nb::pointer_and_handle<HirModule> self) {
                const HirModule &h = *self.p;
                nb::dict d;
                // This uses reported_num_qubits, the same count that the num_qubits property
                // returns.
                d["num_qubits"] = reported_num_qubits(h);
                d["num_measurements"] = h.num_measurements;
                d["num_detectors"] = h.num_detectors;
                d["num_observables"] = h.num_observables;
                nb::list ops;
                for (size_t i = 0; i < h.ops.size(); ++i) {
                    // Each entry comes from the view's Python as_dict, so it matches
                    // HeisenbergOp.as_dict; num_exp_vals is not among the counts in this dict.
                    ops.append(view_of(*self.p, self.h, i).attr("as_dict")());
                }
                d["ops"] = ops;
                return d;
            },
            nb::sig("def as_dict(self) -> dict[str, typing.Any]"), "Return a JSON-friendly dictionary representation.")
        .def("__str__", &module_text)
        .def("__repr__", [](const HirModule &h) {
            // This gives text such as 'HirModule(20 ops, 3 T-gates, 5 qubits)'; the T-gate count
            // walks all ops on every call.
            return "HirModule(" + std::to_string(h.ops.size()) + " ops, " + std::to_string(count_t_gates(h)) +
                   " T-gates, " + std::to_string(reported_num_qubits(h)) + " qubits)";
        });

    // The GIL is released while the circuit is traced, so other Python threads can run meanwhile.
    m.def(
        "trace", [](const Circuit &circuit) { return trace(circuit); }, "circuit"_a,
        nb::call_guard<nb::gil_scoped_release>(),
        "Trace a parsed circuit through the Clifford front-end to produce the Heisenberg IR.\n\n"
        "Raises RuntimeError for circuits that cannot be run: more than 65536 qubits, a two-qubit gate,\n"
        "pair rotation, pair measurement or two-qubit noise channel on one qubit, CY feedback, an\n"
        "OBSERVABLE_INCLUDE index that is not finite or does not fit 32 bits, a READOUT_NOISE record index\n"
        "not below the number of records written before it, a probability that is NaN, negative or above 1\n"
        "(or channel probabilities summing above 1), or a rotation angle that is not finite.");
}

}  // namespace quarvo::python
