#pragma once

// The pickled form of a parsed circuit: every node (gate, targets, arguments, source line, tag) and the
// counters, framed and checksummed. A decoded circuit passes the parser's own check (find_circuit_problem)
// or is refused, so counters below the real counts or nodes the parser never makes never reach the trace.

#include <string>
#include <string_view>

namespace quarvo {

struct Circuit;

std::string encode_circuit(const Circuit &circuit);

// Throws std::invalid_argument naming the first problem found.
Circuit decode_circuit(std::string_view data);

}  // namespace quarvo
