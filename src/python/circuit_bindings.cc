// Gate types, parsed circuits and the parser entry points.

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include "frontend/circuit.h"
#include "frontend/parser.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

// Elements of a parent's vector, as views that keep the parent alive.
template <typename T>
nb::list element_views(std::vector<T> &items, nb::handle parent) {
    // Each element is cast as a pointer with reference_internal and the parent handle, so the
    // Python object refers into the vector without a copy and keeps the parent alive.
    nb::list out;
    for (T &item : items) {
        out.append(nb::cast(&item, nb::rv_policy::reference_internal, parent));
    }
    return out;
}

constexpr const char *kParseDoc =
    "Parse a quantum circuit from a string.\n\n"
    "The text is stim's circuit format plus T, T_DAG, R_X, R_Y, R_Z, R_XX, R_YY, R_ZZ, R_PAULI, U3 "
    "(angles in half-turns), EXP_VAL and READOUT_NOISE.\n\n"
    "Tags: every instruction may carry stim's tag, NAME[tag](args) targets. Each node of the line keeps it "
    "(AstNode.tag, unescaped). Tags change nothing, except the stand-ins for non-Clifford gates: S[T] is a "
    "T gate and S_DAG[T] a T_DAG gate, so one circuit file serves stim (which reads them as S and S_DAG) "
    "and quarvo.\n\n"
    "SPP and SPP_DAG are Clifford rotations exp(-/+ i (pi/4) P) about Pauli products ('!' before a term "
    "negates the product); MPP products may be inverted the same way. E (CORRELATED_ERROR) and "
    "ELSE_CORRELATED_ERROR chains are read as in stim; only Clifford gates and TICKs may stand between the "
    "members of a chain. OBSERVABLE_INCLUDE takes Pauli targets (the product's value at that point) besides "
    "rec[-k]. Arguments follow stim's counts (a gate's record says how many it takes) and probabilities lie "
    "in [0, 1]. HERALDED_ERASE, HERALDED_PAULI_CHANNEL_1 and sweep[k] targets are refused with a "
    "ParseError.";

}  // namespace

void bind_circuit(nb::module_ &m) {
    // The enum is filled from gate_table() at import, one member per entry with the entry's name
    // and id, so a gate added to the table appears in Python without a change here.
    nb::enum_<GateType> gate_type(m, "GateType", "Quantum gate types");
    for (const GateInfo &info : gate_table()) {
        const std::string name(info.name);
        gate_type.value(name.c_str(), info.id);
    }

    nb::class_<Target>(m, "Target", "Encoded quantum target")
        .def_prop_ro("value", &Target::value, "Qubit index, or absolute measurement index for record targets")
        .def_prop_ro("is_rec", &Target::is_rec, "True for a measurement-record target")
        .def_prop_ro("is_inverted", &Target::is_inverted, "True when written with a leading '!'")
        .def_prop_ro("has_pauli", &Target::has_pauli, "True for a Pauli-product term")
        .def_prop_ro("pauli", &Target::pauli, "Pauli tag, unshifted: 0, 0x20000000 (X), 0x40000000 (Y), 0x60000000 (Z)")
        .def_prop_ro("pauli_char", [](const Target &t) { return std::string(1, t.pauli_char()); },
                     "'X', 'Y' or 'Z' for a Pauli term, 'I' otherwise")
        .def("__repr__", &target_text);

    nb::class_<AstNode>(m, "AstNode", "A single circuit operation")
        .def_prop_ro("gate", [](const AstNode &n) { return n.gate; }, "The operation's gate type")
        .def_prop_ro("targets",
                     [](nb::pointer_and_handle<AstNode> self) { return element_views(self.p->targets, self.h); },
                     nb::sig("def targets(self) -> list[Target]"), "The targets in source order")
        .def_prop_ro("arg", &AstNode::arg, "The first argument, or 0.0 when there is none")
        .def_prop_ro("args", [](const AstNode &n) { return n.args; }, "All arguments in order")
        .def_prop_ro("source_line", [](const AstNode &n) { return n.source_line; },
                     "1-based source line of the operation")
        .def_prop_ro("tag", [](const AstNode &n) { return n.tag.str(); },
                     "The instruction's stim tag (the text in NAME[tag], unescaped), or '' when it had none")
        .def("__repr__", &node_text);

    nb::class_<Circuit>(m, "Circuit", "A parsed quantum circuit")
        .def_prop_ro("nodes",
                     [](nb::pointer_and_handle<Circuit> self) { return element_views(self.p->nodes, self.h); },
                     nb::sig("def nodes(self) -> list[AstNode]"), "All operations in execution order")
        .def_prop_ro("num_qubits", [](const Circuit &c) { return c.num_qubits; }, "Number of qubits")
        .def_prop_ro("num_measurements", [](const Circuit &c) { return c.num_measurements; },
                     "Number of measurement records")
        .def_prop_ro("num_detectors", [](const Circuit &c) { return c.num_detectors; }, "Number of detectors")
        .def_prop_ro("num_observables", [](const Circuit &c) { return c.num_observables; },
                     "Number of logical observables")
        .def_prop_ro("num_exp_vals", [](const Circuit &c) { return c.num_exp_vals; },
                     "Number of expectation-value probes")
        .def("__len__", [](const Circuit &c) { return c.nodes.size(); })
        .def("__repr__", [](const Circuit &c) {
            // For 12 nodes, 3 qubits and 4 measurements this gives 'Circuit(12 ops, 3 qubits, 4
            // measurements)'; detectors and observables are left out.
            return "Circuit(" + std::to_string(c.nodes.size()) + " ops, " + std::to_string(c.num_qubits) +
                   " qubits, " + std::to_string(c.num_measurements) + " measurements)";
        });

    // The GIL is released while parsing, so other Python threads can run; this one-argument form
    // calls parse without a node limit argument.
    m.def(
        "parse", [](std::string_view text) { return parse(text); }, "text"_a,
        nb::call_guard<nb::gil_scoped_release>(), kParseDoc);
    // Overloads are tried in order: text alone matches the first, while text plus max_ops matches
    // this one, which passes max_ops on to parse.
    m.def(
        "parse", [](std::string_view text, uint64_t max_ops) { return parse(text, max_ops); }, "text"_a,
        "max_ops"_a, nb::call_guard<nb::gil_scoped_release>(),
        "Parse a quantum circuit from a string with an explicit AST node limit (see the other overload).");
    // The file is read and parsed with the GIL released, with the same one- and two-argument pair
    // of overloads as parse.
    m.def(
        "parse_file", [](const std::string &path) { return parse_file(path); }, "path"_a,
        nb::call_guard<nb::gil_scoped_release>(), "Parse a quantum circuit from a file.");
    m.def(
        "parse_file", [](const std::string &path, uint64_t max_ops) { return parse_file(path, max_ops); },
        "path"_a, "max_ops"_a, nb::call_guard<nb::gil_scoped_release>(),
        "Parse a quantum circuit from a file with an explicit AST node limit.");
}

}  // namespace quarvo::python
