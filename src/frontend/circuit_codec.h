#pragma once

// The pickled form of a parsed circuit: every node (gate, targets, arguments, source line, tag) and the
// counters, framed and checksummed. Decoding checks gate types and record references; the trace checks
// qubit ranges and argument counts itself.

#include <string>
#include <string_view>

namespace quarvo {

struct Circuit;

std::string encode_circuit(const Circuit &circuit);

// Throws std::invalid_argument naming the first problem found.
Circuit decode_circuit(std::string_view data);

}  // namespace quarvo
