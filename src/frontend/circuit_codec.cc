/*
 * Turns a Circuit into a framed byte string and back. encode_circuit writes the five counters, the
 * node count, then for each node its gate as 16 bits, source line, targets, arguments and tag
 * characters. decode_circuit reads the same fields in the same order, so the two functions and
 * kVersion must change together. Decoding refuses out-of-range counters, unknown gate values, NaN
 * arguments, trailing bytes, and finally anything find_circuit_problem reports. Every refusal goes
 * through ByteReader::fail.
 */
#include "frontend/circuit_codec.h"

#include <cmath>
#include <string>

#include "common/byte_stream.h"
#include "frontend/circuit.h"
#include "frontend/circuit_check.h"

namespace quarvo {

namespace {

constexpr char kMagic[5] = "QVCI";
constexpr uint32_t kVersion = 2;  // 2: nodes carry their tag

// Index limits of the parser: target values stay below 2^28.
constexpr uint32_t kMaxIndex = Target::kValueMask;

}  // namespace

std::string encode_circuit(const Circuit &c) {
    ByteWriter w;
    w.put(c.num_qubits);
    w.put(c.num_measurements);
    w.put(c.num_detectors);
    w.put(c.num_observables);
    w.put(c.num_exp_vals);
    // Written as 64 bits whatever the width of size_t, so the layout does not depend on the
    // platform.
    w.put<uint64_t>(c.nodes.size());
    for (const AstNode &node : c.nodes) {
        w.put(static_cast<uint16_t>(node.gate));
        w.put(node.source_line);
        w.put_vector(node.targets);
        w.put_vector(node.args);
        // The tag goes out as a plain character vector and is rebuilt from one in decode.
        w.put_vector(std::vector<char>(node.tag.str().begin(), node.tag.str().end()));
    }
    return frame_payload(kMagic, kVersion, w.bytes());
}

Circuit decode_circuit(std::string_view data) {
    // Magic and version must match, so a stream from another format or version is refused before
    // any field is read.
    ByteReader r(unframe_payload(data, kMagic, kVersion, "Circuit"), "Circuit");
    Circuit c;
    c.num_qubits = r.get<uint32_t>();
    c.num_measurements = r.get<uint32_t>();
    c.num_detectors = r.get<uint32_t>();
    c.num_observables = r.get<uint32_t>();
    c.num_exp_vals = r.get<uint32_t>();
    // A count may equal kMaxIndex + 1, since the indices it covers run from 0 to kMaxIndex.
    if (c.num_qubits > kMaxIndex + 1 || c.num_measurements > kMaxIndex + 1) {
        r.fail("counters out of range");
    }
    // Every node takes at least 30 bytes.
    c.nodes.resize(r.get_count(30));
    for (AstNode &node : c.nodes) {
        const uint16_t gate = r.get<uint16_t>();
        // UNKNOWN lies inside the enum's range but is refused separately, because the parser never
        // emits it.
        if (gate >= kNumGateTypes || gate == static_cast<uint16_t>(GateType::UNKNOWN)) {
            r.fail("unknown gate type " + std::to_string(gate));
        }
        node.gate = static_cast<GateType>(gate);
        node.source_line = r.get<uint32_t>();
        node.targets = r.get_vector<Target>();
        node.args = r.get_vector<double>();
        const std::vector<char> tag = r.get_vector<char>();
        node.tag = std::string_view(tag.data(), tag.size());
        for (double a : node.args) {
            if (std::isnan(a)) {
                r.fail("an argument is not a number");
            }
        }
    }
    if (r.remaining() != 0) {
        r.fail("trailing bytes");
    }
    // Everything the parser would have refused, the counters included: the trace sizes its tables from
    // them and trusts the rest.
    if (const std::optional<CircuitProblem> problem = find_circuit_problem(c)) {
        r.fail("node " + std::to_string(problem->node) + " (line " + std::to_string(problem->line) +
               "): " + problem->message);
    }
    return c;
}

}  // namespace quarvo
