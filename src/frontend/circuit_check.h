#pragma once

// What later stages trust about a Circuit, checked on the whole node list: the parser runs it on what it
// made, the codec on what it decoded, so that a tampered pickle cannot hand the trace counters below the
// real counts (the trace sizes its record and mask tables from them) or nodes the parser never makes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "frontend/circuit.h"

namespace quarvo {

struct CircuitProblem {
    size_t node = 0;    // index of the offending node; nodes.size() for the counters
    uint32_t line = 0;  // its source line; 0 for the counters
    std::string message;
};

// The first problem found, or nothing when the circuit is one the parser could have made: every node of
// a gate the parser emits, with the arguments its record allows, targets of the kinds and ranges it takes
// (qubits below num_qubits, records written before the node, distinct qubits where the gate needs them),
// every ELSE_CORRELATED_ERROR in a chain, and the counters equal to the counts of the nodes (num_qubits at
// least the widest target: identities widen it without a node).
std::optional<CircuitProblem> find_circuit_problem(const Circuit &circuit);

// Whether a chain E, ELSE_CORRELATED_ERROR, ... may go on across this node: Clifford gates (without a
// record control) and TICK add no operation to the traced module, so the chain stays one noise site.
bool continues_error_chain(const AstNode &node);

}  // namespace quarvo
