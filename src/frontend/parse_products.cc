// Pauli-product instructions (MPP, R_PAULI, EXP_VAL, SPP, SPP_DAG) and annotations (DETECTOR, OBSERVABLE_INCLUDE, TICK).

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "frontend/parser_internal.h"

namespace quarvo::internal {

namespace {

// Caps the terms of one product. read_product checks it before each term, and
// parse_correlated_error checks it before each token.
constexpr size_t kMaxProductTerms = 1'000'000;
// Caps the products one MPP, EXP_VAL, SPP or SPP_DAG line may hold, checked before each product is
// read.
constexpr size_t kMaxProductsPerLine = 1'000'000;
// Must be defined above the message tables that embed it: within one file, static objects are
// initialized in order of definition, so kMppMessages and kExpValMessages see it already built.
const std::string kLimitText = std::to_string(kMaxProductTerms);

// The messages differ per instruction; the grammar does not.
struct ProductMessages {
    // Used for a leading '*', a trailing '*' and two '*' in a row.
    std::string misplaced_star;
    std::string invalid_pauli;  // followed by the offending character
    // Used when a letter is followed by no digit, including at the end of the token.
    std::string missing_index;
    // Used when the digits exceed 32 bits; indices that fit but exceed kMaxIndex get a separate
    // fixed message.
    std::string invalid_index;
    std::string duplicate;
    std::string too_many_terms;
    // Reached only by an empty token, since any other token either yields a term or throws first.
    std::string empty;
    bool allow_inverted = false;  // a '!' may precede any term (SPP, as in stim)
};

// Only MPP's table and the two SPP tables set allow_inverted. R_PAULI and EXP_VAL report a '!' as
// an invalid Pauli.
const ProductMessages kMppMessages{
    "Malformed Pauli product in MPP: misplaced '*'",
    "Invalid Pauli in MPP: ",
    "Expected qubit index after Pauli letter",
    "Invalid qubit index in MPP",
    "Duplicate qubit in MPP product",
    "Too many Pauli terms in product (limit: " + kLimitText + ")",
    "Empty Pauli product in MPP",
    true,  // MPP !X0*Z1 measures -X0*Z1, as in stim
};
const ProductMessages kRPauliMessages{
    "Malformed Pauli product in R_PAULI: misplaced '*'",
    "Invalid Pauli in R_PAULI: ",
    "Expected qubit index after Pauli letter in R_PAULI",
    "Invalid qubit index in R_PAULI",
    "Duplicate qubit in R_PAULI product",
    "Too many Pauli terms in R_PAULI product",
    "Empty Pauli product in R_PAULI",
};
const ProductMessages kExpValMessages{
    "Malformed Pauli product in EXP_VAL: misplaced '*'",
    "Invalid Pauli in EXP_VAL: ",
    "Expected qubit index after Pauli letter",
    "Invalid qubit index in EXP_VAL",
    "Duplicate qubit in EXP_VAL product",
    "Too many Pauli terms in product (limit: " + kLimitText + ")",
    "Empty Pauli product in EXP_VAL",
};

// Builds the SPP and SPP_DAG tables from the gate name, with inversion allowed.
ProductMessages spp_messages(const std::string &name) {
    return {
        "Malformed Pauli product in " + name + ": misplaced '*'",
        "Invalid Pauli in " + name + ": ",
        "Expected qubit index after Pauli letter in " + name,
        "Invalid qubit index in " + name,
        "Duplicate qubit in " + name + " product",
        "Too many Pauli terms in " + name + " product",
        "Empty Pauli product in " + name,
        true,
    };
}
const ProductMessages kSppMessages = spp_messages("SPP");
const ProductMessages kSppDagMessages = spp_messages("SPP_DAG");

// Products are usually short: scan linearly, and switch to a hash set once the product grows.
class SeenQubits {
   public:
    // Returns false when q was inserted before. The first 33 distinct qubits go into small_ and
    // are found by linear search. When the 33rd arrives, all of them are copied into set_, and
    // from then on set_ alone answers because it is no longer empty.
    bool insert(uint32_t q) {
        if (!set_.empty()) {
            return set_.insert(q).second;
        }
        if (std::find(small_.begin(), small_.end(), q) != small_.end()) {
            return false;
        }
        small_.push_back(q);
        if (small_.size() > 32) {
            set_.insert(small_.begin(), small_.end());
        }
        return true;
    }

   private:
    // Holds at most 33 entries and is left unchanged once set_ takes over.
    std::vector<uint32_t> small_;
    // Empty until the switch; its emptiness is what selects the linear path.
    std::unordered_set<uint32_t> set_;
};

// Reads one token as a Pauli product. Each term is an optional '!' (when allowed), then X, Y or Z,
// then decimal digits, and terms are separated by single '*'. Example: 'X0*!Z12' with inversion
// allowed yields X on qubit 0 and inverted Z on qubit 12, passing 0 and then 12 to
// raise_num_qubits.
std::vector<Target> read_product(std::string_view token, const ProductMessages &msg, uint32_t line, Circuit &circuit) {
    std::vector<Target> terms;
    SeenQubits seen;
    size_t i = 0;
    // A leading '*' is rejected here, because the loop below only looks for '*' after a term.
    if (!token.empty() && token[0] == '*') {
        throw ParseError(msg.misplaced_star, line);
    }
    while (i < token.size()) {
        uint32_t inverted = 0;
        if (msg.allow_inverted && token[i] == '!') {
            inverted = Target::kInvertedBit;
            // A '!' at the end of the token has no letter to apply to.
            if (++i >= token.size()) {
                throw ParseError(msg.invalid_pauli + "!", line);
            }
        }
        char letter = token[i];
        if (letter != 'X' && letter != 'Y' && letter != 'Z') {
            throw ParseError(msg.invalid_pauli + std::string(1, letter), line);
        }
        ++i;
        if (i >= token.size() || token[i] < '0' || token[i] > '9') {
            throw ParseError(msg.missing_index, line);
        }
        uint64_t value = 0;
        // Checking after each digit keeps value below ten times 2^32, so the uint64 never
        // overflows. 'X4294967296' stops at its last digit with invalid_index.
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
            value = value * 10 + static_cast<uint64_t>(token[i] - '0');
            if (value > std::numeric_limits<uint32_t>::max()) {
                throw ParseError(msg.invalid_index, line);
            }
            ++i;
        }
        // Indices that fit 32 bits but exceed kMaxIndex get this fixed message for every
        // instruction.
        if (value > kMaxIndex) {
            throw ParseError("Qubit index too large (must be < 2^28)", line);
        }
        const uint32_t qubit = static_cast<uint32_t>(value);
        // Duplicates are checked before the term limit, so a repeated qubit is reported as a
        // duplicate even in an over-long product.
        if (!seen.insert(qubit)) {
            throw ParseError(msg.duplicate, line);
        }
        if (terms.size() >= kMaxProductTerms) {
            throw ParseError(msg.too_many_terms, line);
        }
        // 'X', 'Y' and 'Z' are consecutive characters, so the codes are 1, 2 and 3. The code is
        // shifted into the Pauli field and combined with the qubit and the inversion bit.
        uint32_t code = static_cast<uint32_t>(letter - 'X' + 1);
        terms.push_back(Target{(code << Target::kPauliShift) | qubit | inverted});
        raise_num_qubits(circuit, qubit);
        // A '*' must be followed by another term, so 'X0*' and 'X0**Z1' both fail here.
        if (i < token.size() && token[i] == '*') {
            ++i;
            if (i >= token.size() || token[i] == '*') {
                throw ParseError(msg.misplaced_star, line);
            }
        }
    }
    if (terms.empty()) {
        throw ParseError(msg.empty, line);
    }
    return terms;
}


// One Pauli target, "X5" or "!Z0" (the inversion changes nothing for an error or an observable's parity).
Target read_pauli_target(std::string_view token, const std::string &name, uint32_t line, Circuit &circuit) {
    // The token as written, including any '!', is kept for the error messages.
    const std::string_view written = token;
    uint32_t inverted = 0;
    if (!token.empty() && token.front() == '!') {
        inverted = Target::kInvertedBit;
        token.remove_prefix(1);
    }
    const char letter = token.empty() ? '\0' : token.front();
    uint64_t value = 0;
    // Allowing at most 11 characters means at most 10 digits after the letter, so value stays
    // below 10^10 and cannot overflow uint64. The kMaxIndex check then rejects anything too large.
    // A lone letter fails through size > 1, and a lone '!' fails through the '\0' letter.
    bool ok = (letter == 'X' || letter == 'Y' || letter == 'Z') && token.size() > 1 && token.size() <= 11;
    for (size_t i = 1; ok && i < token.size(); ++i) {
        ok = token[i] >= '0' && token[i] <= '9';
        value = value * 10 + static_cast<uint64_t>(token[i] - '0');
    }
    if (!ok) {
        throw ParseError("Invalid target of " + name + ": " + std::string(written) + " (expected a Pauli target such as X0)",
                         line);
    }
    if (value > kMaxIndex) {
        throw ParseError("Qubit index too large (must be < 2^28): " + std::string(written), line);
    }
    raise_num_qubits(circuit, static_cast<uint32_t>(value));
    // Uses the same letter code as read_product: X, Y and Z become 1, 2 and 3.
    const uint32_t code = static_cast<uint32_t>(letter - 'X' + 1);
    return Target{(code << Target::kPauliShift) | static_cast<uint32_t>(value) | inverted};
}

// DETECTOR targets: rec[-k] references; OBSERVABLE_INCLUDE's may also be Pauli targets.
std::vector<Target> read_record_targets(std::string_view text, const std::string &name, uint32_t line,
                                        Circuit &circuit, bool allow_pauli) {
    std::vector<Target> targets;
    for_each_token(text, [&](std::string_view token) {
        // The limit is checked before each append, so at most kMaxTargetsPerLine targets are kept.
        if (targets.size() >= kMaxTargetsPerLine) {
            throw ParseError("Too many " + name + " targets (limit: " + std::to_string(kMaxTargetsPerLine) + ")",
                             line);
        }
        // Record references go through parse_target, which resolves them against the measurements
        // counted so far. For example, with 10 measurements, rec[-1] becomes record 9.
        if (starts_with_rec(token)) {
            targets.push_back(parse_target(token, line, circuit));
        } else if (allow_pauli && token.size() > 1 && (token[0] == '!' || (token[0] >= 'X' && token[0] <= 'Z'))) {
            targets.push_back(read_pauli_target(token, name, line, circuit));
        } else {
            throw ParseError(name + (allow_pauli ? " targets must be rec[-k] references or Pauli targets"
                                                 : " targets must be rec[-k] references"),
                             line);
        }
    });
    return targets;
}

}  // namespace

// Each token becomes its own MPP node and counts one measurement. With a positive first argument,
// each node is followed by a READOUT_NOISE node carrying that value, while the MPP node itself
// keeps no arguments. Example: 'MPP(0.01) X0*X1 Z2' yields MPP, READOUT_NOISE, MPP, READOUT_NOISE
// and two measurements.
void parse_mpp(std::string_view targets, double x, uint32_t line, Circuit &circuit) {
    size_t products = 0;
    for_each_token(targets, [&](std::string_view token) {
        if (products >= kMaxProductsPerLine) {
            throw ParseError("Too many MPP products (limit: " + std::to_string(kMaxProductsPerLine) + ")", line);
        }
        append_node(circuit, GateType::MPP, read_product(token, kMppMessages, line, circuit), {}, line);
        ++products;
        circuit.num_measurements++;
        if (x > 0) {
            append_readout_noise(circuit, x, line);
        }
    });
    // A line with no tokens fails here, after the loop, rather than adding nothing.
    if (products == 0) {
        throw ParseError("MPP requires at least one Pauli product", line);
    }
}

// Stores at most two tokens, enough to tell none, one or several apart without keeping every token
// of a long line.
void parse_r_pauli(std::string_view targets, const std::vector<double> &args, uint32_t line, Circuit &circuit) {
    std::vector<std::string_view> tokens;
    for_each_token(targets, [&](std::string_view token) {
        if (tokens.size() < 2) {
            tokens.push_back(token);
        }
    });
    if (tokens.empty()) {
        throw ParseError("R_PAULI requires a Pauli product (e.g. X0*Y1*Z2)", line);
    }
    if (tokens.size() > 1) {
        throw ParseError("R_PAULI takes exactly one Pauli product", line);
    }
    // The arguments are passed to the node unchanged.
    append_node(circuit, GateType::R_PAULI, read_product(tokens[0], kRPauliMessages, line, circuit), args, line);
}

// Works like MPP without arguments or noise: one node per product, each raising num_exp_vals
// instead of the measurement count.
void parse_exp_val(std::string_view targets, uint32_t line, Circuit &circuit) {
    size_t products = 0;
    for_each_token(targets, [&](std::string_view token) {
        if (products >= kMaxProductsPerLine) {
            throw ParseError("Too many EXP_VAL products (limit: " + std::to_string(kMaxProductsPerLine) + ")", line);
        }
        append_node(circuit, GateType::EXP_VAL, read_product(token, kExpValMessages, line, circuit), {}, line);
        ++products;
        circuit.num_exp_vals++;
    });
    if (products == 0) {
        throw ParseError("EXP_VAL requires at least one Pauli product", line);
    }
}

// Adds one node per product and changes no counter. Any gate other than SPP is given the SPP_DAG
// messages.
void parse_spp(GateType gate, std::string_view targets, uint32_t line, Circuit &circuit) {
    const ProductMessages &messages = gate == GateType::SPP ? kSppMessages : kSppDagMessages;
    const std::string name(gate_info(gate).name);
    size_t products = 0;
    for_each_token(targets, [&](std::string_view token) {
        if (products >= kMaxProductsPerLine) {
            throw ParseError("Too many " + name + " products (limit: " + std::to_string(kMaxProductsPerLine) + ")",
                             line);
        }
        append_node(circuit, gate, read_product(token, messages, line, circuit), {}, line);
        ++products;
    });
    if (products == 0) {
        throw ParseError(name + " requires at least one Pauli product", line);
    }
}

// Coordinates are checked with the arguments and not kept.
void parse_detector(std::string_view targets, uint32_t line, Circuit &circuit) {
    // Only rec references are accepted, the node keeps no arguments, and each DETECTOR line counts
    // one detector.
    append_node(circuit, GateType::DETECTOR, read_record_targets(targets, "DETECTOR", line, circuit, false), {},
                line);
    circuit.num_detectors++;
}

// The index was checked with the arguments (an integer from 0 to 2^32 - 2).
void parse_observable_include(std::string_view targets, double x, uint32_t line, Circuit &circuit) {
    // Duplicates are checked among Pauli targets only; record references may repeat.
    std::vector<Target> terms = read_record_targets(targets, "OBSERVABLE_INCLUDE", line, circuit, true);
    SeenQubits seen;
    for (Target t : terms) {
        if (t.has_pauli() && !seen.insert(t.value())) {
            throw ParseError("Duplicate qubit in OBSERVABLE_INCLUDE Pauli targets: " + target_text(t), line);
        }
    }
    // Example: OBSERVABLE_INCLUDE(3) raises num_observables to at least 4. The largest accepted
    // index, 2^32 - 2, gives 2^32 - 1, so the + 1 cannot wrap.
    circuit.num_observables = std::max(circuit.num_observables, static_cast<uint32_t>(x) + 1);
    append_node(circuit, GateType::OBSERVABLE_INCLUDE, std::move(terms), {x}, line);
}

// All tokens of the line go into one node, with '*' acting as just another separator. For example,
// 'E(0.1) X0*Z1 Y2' gives one node with three Pauli targets.
void parse_correlated_error(GateType gate, std::string_view targets, const std::vector<double> &args, uint32_t line,
                            Circuit &circuit) {
    const std::string name(gate_info(gate).name);
    std::vector<Target> terms;
    for_each_token(targets, [&](std::string_view token) {
        if (terms.size() >= kMaxProductTerms) {
            throw ParseError("Too many Pauli terms in " + name + " product", line);
        }
        // "X0*Z1" is the same product as "X0 Z1", as in stim.
        size_t start = 0;
        while (true) {
            const size_t star = token.find('*', start);
            // When star is npos, the substring takes the rest of the token. An empty piece, as in
            // 'X0**Z1' or after a trailing '*', fails as an invalid target.
            terms.push_back(read_pauli_target(token.substr(start, star - start), name, line, circuit));
            if (star == std::string_view::npos) {
                break;
            }
            start = star + 1;
        }
    });
    // Arguments are stored as given, and duplicate qubits are not checked here.
    append_node(circuit, gate, std::move(terms), args, line);
}

// Any target text is an error; the arguments go to the node unchanged.
void parse_tick(std::string_view targets, const std::vector<double> &args, uint32_t line, Circuit &circuit) {
    if (!targets.empty()) {
        throw ParseError("TICK takes no targets", line);
    }
    append_node(circuit, GateType::TICK, {}, args, line);
}

}  // namespace quarvo::internal
