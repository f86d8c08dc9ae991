#include "frontend/parser.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "common/allocation_check.h"
#include "frontend/circuit_check.h"
#include "frontend/parser_internal.h"

namespace quarvo {

ParseError::ParseError(const std::string &message, uint32_t line)
    : std::runtime_error("Line " + std::to_string(line) + ": " + message), message_(message), line_(line) {}

namespace internal {

namespace {

constexpr int kMaxRepeatDepth = 99;  // REPEAT lines at depth 0..99 are accepted

bool is_trim_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_trim_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_trim_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A non-empty run of decimal digits that fits 32 bits unsigned.
bool parse_u32(std::string_view s, uint32_t &out) {
    if (s.empty()) {
        return false;
    }
    uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > std::numeric_limits<uint32_t>::max()) {
            return false;
        }
    }
    out = static_cast<uint32_t>(v);
    return true;
}

struct ParserState {
    Circuit circuit;
    uint64_t max_ops;
    std::string_view text;  // the whole text, for byte offsets in messages
    int32_t line = 0;
    std::string_view rest;  // text of the current block not yet consumed

    [[noreturn]] void fail(const std::string &message) const {
        throw ParseError(message, static_cast<uint32_t>(line));
    }
    uint32_t line_u32() const { return static_cast<uint32_t>(line); }
    void check_node_limit() const {
        if (circuit.nodes.size() > max_ops) {
            fail("Circuit exceeds maximum unrolled operations limit");
        }
    }
};

void parse_line(ParserState &st, std::string_view line, int depth);

// Cuts the next line off st.rest (dropping one trailing '\r') and advances the line counter.
std::string_view next_line(ParserState &st) {
    ++st.line;
    size_t nl = st.rest.find('\n');
    std::string_view line;
    if (nl == std::string_view::npos) {
        line = st.rest;
        st.rest = {};
    } else {
        line = st.rest.substr(0, nl);
        st.rest.remove_prefix(nl + 1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

std::vector<double> parse_arguments(const ParserState &st, std::string_view text) {
    std::vector<double> args;
    while (true) {
        size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        double v = 0;  // an empty item is 0, as in stim: "X_ERROR() 0" is X_ERROR(0)
        if (!item.empty()) {
            auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
            if (ec != std::errc() || ptr != item.data() + item.size()) {
                st.fail("Invalid gate argument: " + std::string(item));
            }
        }
        args.push_back(v);
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return args;
}


// ---- Table-driven gates ----

bool is_record_token(std::string_view token) {
    if (!token.empty() && token.front() == '!') {
        token.remove_prefix(1);
    }
    return starts_with_rec(token);
}

// Every target token of the line; record targets only where the gate takes a record control.
std::vector<Target> read_gate_targets(const ParserState &st, const GateInfo &info, std::string_view target_text) {
    std::vector<Target> targets;
    for_each_token(target_text, [&](std::string_view token) {
        if (targets.size() >= kMaxTargetsPerLine) {
            st.fail("Too many targets (limit: " + std::to_string(kMaxTargetsPerLine) + ")");
        }
        if (!info.accepts_record_control && is_record_token(token)) {
            st.fail("rec targets are only supported as feedback controls for CX/CZ gates");
        }
        targets.push_back(parse_target(token, st.line_u32(), st.circuit));
    });
    return targets;
}

void check_pad_targets(const ParserState &st, const std::vector<Target> &targets) {
    for (const Target &t : targets) {
        if (t.value() > 1) {
            st.fail("MPAD targets must be 0 or 1");
        }
    }
}

// Pairs of targets, no pair naming one qubit twice (a record control is not a qubit).
void check_target_pairs(const ParserState &st, const GateInfo &info, const std::vector<Target> &targets) {
    if (targets.size() % 2 != 0) {
        st.fail("Gate " + std::string(info.name) + " requires pairs of targets");
    }
    for (size_t k = 0; k < targets.size(); k += 2) {
        if (!targets[k].is_rec() && !targets[k + 1].is_rec() && targets[k].value() == targets[k + 1].value()) {
            st.fail("Gate " + std::string(info.name) + " was applied to a target pair with the same qubit twice: " +
                    std::to_string(targets[k].value()));
        }
    }
}

// Identity gates add no node but widen the circuit.
void add_identity_gate(ParserState &st, const GateInfo &info, const std::vector<Target> &targets) {
    if (info.arity == GateArity::PAIR) {
        check_target_pairs(st, info, targets);
    }
    for (const Target &t : targets) {
        raise_num_qubits(st.circuit, t.value());
    }
}

// MXX, MYY, MZZ become two-term MPP products; a positive first argument becomes readout noise.
void add_pair_measurement(ParserState &st, const GateInfo &info, Target a, Target b, const std::vector<double> &args,
                          double x) {
    const uint32_t pauli = static_cast<uint32_t>(info.pauli - 'X' + 1);
    auto as_term = [&](Target t) {
        return Target{(pauli << Target::kPauliShift) | t.value() | (t.data & Target::kInvertedBit)};
    };
    Circuit &circuit = st.circuit;
    raise_num_qubits(circuit, std::max(a.value(), b.value()));
    append_node(circuit, GateType::MPP, {as_term(a), as_term(b)}, x > 0 ? std::vector<double>{} : args,
                st.line_u32());
    circuit.num_measurements++;
    if (x > 0) {
        append_readout_noise(circuit, x, st.line_u32());
    }
}

void add_two_qubit_node(ParserState &st, const GateInfo &info, Target a, Target b, const std::vector<double> &args) {
    if (info.accepts_record_control && b.is_rec()) {
        st.fail("Feedback syntax requires: " + std::string(info.name) + " rec[-k] qubit");
    }
    for (Target t : {a, b}) {
        if (!t.is_rec()) {
            raise_num_qubits(st.circuit, t.value());
        }
    }
    append_node(st.circuit, info.id, {a, b}, args, st.line_u32());
}

void add_pair_gate(ParserState &st, const GateInfo &info, const std::vector<Target> &targets,
                   const std::vector<double> &args, double x) {
    check_target_pairs(st, info, targets);
    for (size_t k = 0; k < targets.size(); k += 2) {
        if (info.family == GateFamily::PAIR_MEASURE) {
            add_pair_measurement(st, info, targets[k], targets[k + 1], args, x);
        } else {
            add_two_qubit_node(st, info, targets[k], targets[k + 1], args);
        }
    }
}

// One node per target. A noisy measurement (positive first argument) keeps 0.0 as its argument and is
// followed by a READOUT_NOISE node on its record.
void add_single_qubit_gate(ParserState &st, const GateInfo &info, const std::vector<Target> &targets,
                           const std::vector<double> &args, double x) {
    Circuit &circuit = st.circuit;
    const bool noisy_measurement = info.is_measurement && x > 0;
    std::vector<double> node_args = args;
    if (noisy_measurement) {
        node_args[0] = 0.0;
    }
    for (Target t : targets) {
        if (info.family != GateFamily::PAD && !t.is_rec()) {
            raise_num_qubits(circuit, t.value());
        }
        append_node(circuit, info.id, {t}, node_args, st.line_u32());
        if (info.is_measurement) {
            circuit.num_measurements++;
            if (noisy_measurement) {
                append_readout_noise(circuit, x, st.line_u32());
            }
        }
    }
}

void parse_standard_gate(ParserState &st, GateType g, std::string_view target_text, const std::vector<double> &args,
                         double x) {
    const GateInfo &info = gate_info(g);
    const std::vector<Target> targets = read_gate_targets(st, info, target_text);
    if (info.family == GateFamily::PAD) {
        check_pad_targets(st, targets);
    }
    if (targets.empty()) {
        st.fail("Gate " + std::string(info.name) + " requires targets");
    }
    if (info.is_identity) {
        add_identity_gate(st, info, targets);
        return;
    }
    switch (info.arity) {
        case GateArity::PAIR: add_pair_gate(st, info, targets, args, x); return;
        case GateArity::SINGLE: add_single_qubit_gate(st, info, targets, args, x); return;
        case GateArity::MULTI: st.fail("Internal error: MULTI arity in parse_standard_gate");
        case GateArity::ANNOTATION: append_node(st.circuit, g, targets, args, st.line_u32()); return;
    }
}

// Parses every line of `block` at `depth`; REPEAT handling consumes further text through st.rest.
void parse_block(ParserState &st, std::string_view block, int depth) {
    std::string_view saved = std::exchange(st.rest, block);
    while (!st.rest.empty()) {
        std::string_view line = next_line(st);
        parse_line(st, line, depth);
        st.check_node_limit();
    }
    st.rest = saved;
}

// Skips a '#' comment starting at text[i]; returns the index of the '\n' ending it (or text.size()).
size_t skip_comment(std::string_view text, size_t i) {
    size_t nl = text.find('\n', i);
    return nl == std::string_view::npos ? text.size() : nl;
}

bool is_blank_body(std::string_view body) {
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '#') {
            i = skip_comment(body, i);
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

// Circuit counters before a REPEAT body is parsed; their growth over one iteration is the same in every
// iteration, because the body's lines are identical and only their record references move.
struct CircuitCounts {
    uint64_t nodes = 0;
    uint64_t measurements = 0;
    uint64_t detectors = 0;
    uint64_t exp_vals = 0;
};

CircuitCounts counts_of(const Circuit &c) {
    return {c.nodes.size(), c.num_measurements, c.num_detectors, c.num_exp_vals};
}

// Position (relative to the first node of the first copy) of the node whose record reference first
// exceeds the record index limit when copy k is shifted by k * shift records, or UINT64_MAX if none does
// within `copies` copies.
uint64_t first_oversized_record(std::span<const AstNode> body, uint64_t shift, uint64_t copies) {
    uint32_t largest = 0;
    bool any = false;
    for (const AstNode &node : body) {
        for (Target t : node.targets) {
            if (t.is_rec()) {
                largest = std::max(largest, t.value());
                any = true;
            }
        }
    }
    if (!any || shift == 0 || largest + saturating_mul(copies, shift) <= kMaxIndex) {
        return UINT64_MAX;
    }
    const uint64_t copy = (kMaxIndex - largest) / shift + 1;  // first copy holding an oversized reference
    for (size_t j = 0; j < body.size(); ++j) {
        for (Target t : body[j].targets) {
            if (t.is_rec() && t.value() + copy * shift > kMaxIndex) {
                return (copy - 1) * body.size() + j;
            }
        }
    }
    return UINT64_MAX;
}

// Bytes one node of `body` takes on average, its heap blocks included (malloc's smallest block is 32 bytes).
uint64_t average_node_bytes(std::span<const AstNode> body) {
    auto block = [](size_t bytes) -> uint64_t { return bytes == 0 ? 0 : std::max<size_t>(32, (bytes + 8 + 15) / 16 * 16); };
    uint64_t sum = 0;
    for (const AstNode &node : body) {
        sum += sizeof(AstNode) + block(node.targets.size() * sizeof(Target)) + block(node.args.size() * sizeof(double));
    }
    return (sum + body.size() - 1) / body.size();
}

// Turns the one parsed iteration of a REPEAT body (the nodes after `before`) into `count` iterations by
// copying its nodes, each copy's record references moved past the records of the copies before it. The
// failures that parsing every iteration would have hit first (node limit, record index limit) are found
// by arithmetic before any copy is made, with the line of the body node where they would have fired.
void replicate_iterations(ParserState &st, const CircuitCounts &before, uint32_t count) {
    Circuit &c = st.circuit;
    const CircuitCounts after = counts_of(c);
    const uint64_t body_nodes = after.nodes - before.nodes;
    if (body_nodes == 0 || count == 1) {
        return;  // a body without nodes changes nothing the next time either
    }
    const uint64_t copies = count - 1;
    const uint64_t record_shift = after.measurements - before.measurements;
    std::span<const AstNode> body(c.nodes.data() + before.nodes, body_nodes);

    const uint64_t total = after.nodes + std::min<uint64_t>(saturating_mul(copies, body_nodes), UINT64_MAX - after.nodes);
    const uint64_t limit_at = total > st.max_ops ? st.max_ops - after.nodes : UINT64_MAX;
    const uint64_t record_at = first_oversized_record(body, record_shift, copies);
    if (record_at != UINT64_MAX && record_at <= limit_at) {
        st.line = static_cast<int32_t>(body[record_at % body_nodes].source_line);
        st.fail("Measurement index too large (must be < 2^28)");
    }
    if (limit_at != UINT64_MAX) {
        st.line = static_cast<int32_t>(body[limit_at % body_nodes].source_line);
        st.fail("Circuit exceeds maximum unrolled operations limit");
    }
    const uint64_t max_u32 = std::numeric_limits<uint32_t>::max();
    if (after.measurements + copies * record_shift > max_u32 ||
        after.detectors + copies * (after.detectors - before.detectors) > max_u32 ||
        after.exp_vals + copies * (after.exp_vals - before.exp_vals) > max_u32) {
        st.fail("Circuit exceeds maximum unrolled operations limit");
    }

    check_allocation(saturating_mul(total, average_node_bytes(body)),
                     "the " + std::to_string(total) + " nodes of the unrolled circuit");
    c.nodes.reserve(total);
    for (uint64_t k = 1; k <= copies; ++k) {
        const uint32_t shift = static_cast<uint32_t>(k * record_shift);
        for (uint64_t j = 0; j < body_nodes; ++j) {
            AstNode node = c.nodes[before.nodes + j];
            if (shift != 0) {
                for (Target &t : node.targets) {
                    if (t.is_rec()) {
                        t.data += shift;
                    }
                }
            }
            c.nodes.push_back(std::move(node));
        }
    }
    c.num_measurements = static_cast<uint32_t>(after.measurements + copies * record_shift);
    c.num_detectors = static_cast<uint32_t>(after.detectors + copies * (after.detectors - before.detectors));
    c.num_exp_vals = static_cast<uint32_t>(after.exp_vals + copies * (after.exp_vals - before.exp_vals));
}

void parse_repeat(ParserState &st, std::string_view line, int depth) {
    if (depth > kMaxRepeatDepth) {
        st.fail("Max recursion depth exceeded");
    }
    std::string_view after = trim(line.substr(6));
    size_t brace = after.find('{');
    std::string_view count_text = trim(after.substr(0, brace));
    uint32_t count = 0;
    if (!parse_u32(count_text, count)) {
        st.fail("REPEAT requires a positive integer count");
    }
    if (count == 0) {
        st.fail("REPEAT count must be positive");
    }

    std::string_view text = st.rest;
    size_t body_start = 0;
    if (brace != std::string_view::npos) {
        if (!trim(after.substr(brace + 1)).empty()) {
            st.fail("REPEAT body must start on the line after the opening brace");
        }
    } else {
        size_t i = 0;
        while (true) {
            if (i >= text.size()) {
                st.fail("REPEAT block missing opening brace '{'");
            }
            char c = text[i];
            if (c == '{') {
                body_start = i + 1;
                break;
            }
            if (c == '#') {
                i = skip_comment(text, i);
                continue;  // the '\n' ending the comment is counted below
            }
            if (c == '\n') {
                ++st.line;
            }
            ++i;
        }
    }

    size_t close = std::string_view::npos;
    int nesting = 1;
    for (size_t i = body_start; i < text.size(); ++i) {
        char c = text[i];
        if (c == '#') {
            i = skip_comment(text, i);
            if (i >= text.size()) {
                break;
            }
        } else if (c == '{') {
            ++nesting;
        } else if (c == '}') {
            if (nesting == 1) {
                close = i;
                break;
            }
            --nesting;
        }
    }
    if (close == std::string_view::npos) {
        st.fail("REPEAT block missing closing brace '}'");
    }
    std::string_view body = text.substr(body_start, close - body_start);
    std::string_view rest_after = text.substr(close + 1);

    const int32_t first_line = st.line;
    int32_t body_newlines = 0;
    for (char c : body) {
        body_newlines += c == '\n';
    }

    if (!is_blank_body(body)) {
        const CircuitCounts before = counts_of(st.circuit);
        st.line = first_line;
        parse_block(st, body, depth + 1);
        st.check_node_limit();
        replicate_iterations(st, before, count);
    }
    st.line = first_line + body_newlines;
    st.rest = rest_after;
}

// ---- One instruction line: NAME[tag](args) targets ----

// One line split into its parts; the name is not looked up yet.
struct InstructionText {
    std::string_view name;
    std::string tag;  // unescaped
    bool has_tag = false;
    std::vector<double> args;
    std::string_view targets;  // trimmed
};

size_t name_length(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && is_name_char(line[n])) {
        ++n;
    }
    return n;
}

// Index of the ']' closing a tag that opens at line[open] (a tag is written right after the name).
size_t tag_end(std::string_view line, size_t open) {
    return open < line.size() && line[open] == '[' ? line.find(']', open) : std::string_view::npos;
}

// The line without its comment, trimmed. A '#' inside a tag is part of the tag, as in stim.
std::string_view strip_comment(std::string_view line) {
    size_t from = 0;
    const std::string_view lead = trim(line);
    const size_t close = tag_end(lead, name_length(lead));
    if (close != std::string_view::npos) {
        from = static_cast<size_t>(lead.data() - line.data()) + close;
    }
    const size_t hash = line.find('#', from);
    return trim(hash == std::string_view::npos ? line : line.substr(0, hash));
}

// stim's escapes: \n, \r, \B (backslash) and \C (']').
std::string unescape_tag(const ParserState &st, std::string_view text) {
    std::string tag;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            tag += text[i];
            continue;
        }
        const char code = i + 1 < text.size() ? text[++i] : '\0';
        switch (code) {
            case 'n': tag += '\n'; break;
            case 'r': tag += '\r'; break;
            case 'B': tag += '\\'; break;
            case 'C': tag += ']'; break;
            default:
                st.fail("Unrecognized escape sequence in tag: \\" + std::string(code ? 1 : 0, code) +
                        " (known: \\n, \\r, \\B, \\C)");
        }
    }
    return tag;
}

// Reads "[tag]" at the start of `rest` (if any) and removes it.
void read_tag(const ParserState &st, std::string_view &rest, InstructionText &ins) {
    if (rest.empty() || rest.front() != '[') {
        return;
    }
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) {
        st.fail("Unclosed tag: missing ']' after '[' of " + std::string(ins.name));
    }
    ins.tag = unescape_tag(st, rest.substr(1, close - 1));
    ins.has_tag = true;
    rest.remove_prefix(close + 1);
}

InstructionText split_instruction(const ParserState &st, std::string_view line) {
    InstructionText ins;
    const size_t n = name_length(line);
    if (n == 0) {
        st.fail("Expected gate name");
    }
    ins.name = line.substr(0, n);
    std::string_view rest = line.substr(n);
    read_tag(st, rest, ins);
    rest = trim(rest);
    ins.targets = rest;
    if (!rest.empty() && rest.front() == '(') {
        const size_t close = rest.find(')');
        if (close == std::string_view::npos) {
            st.fail("Unclosed parenthesis");
        }
        ins.args = parse_arguments(st, rest.substr(1, close - 1));
        ins.targets = trim(rest.substr(close + 1));
    }
    return ins;
}

bool is_repeat_line(std::string_view line) {
    return line.size() >= 6 && line.substr(0, 6) == "REPEAT" && (line.size() == 6 || !is_name_char(line[6]));
}

// stim instructions whose meaning quarvo cannot reproduce: refused by name rather than as unknown.
struct UnsupportedInstruction {
    std::string_view name;
    std::string_view reason;
};
constexpr UnsupportedInstruction kUnsupportedInstructions[] = {
    {"HERALDED_ERASE", "heralded noise channels are not supported"},
    {"HERALDED_PAULI_CHANNEL_1", "heralded noise channels are not supported"},
};

// Tags that stand a non-Clifford gate in for a Clifford one, so that one circuit file serves stim (which
// ignores tags) and quarvo: S[T] is T and S_DAG[T] is T_DAG.
GateType apply_stand_in(GateType g, const InstructionText &ins) {
    if (ins.tag == "T") {
        if (g == GateType::S) return GateType::T;
        if (g == GateType::S_DAG) return GateType::T_DAG;
    }
    return g;
}

GateType lookup_gate(const ParserState &st, const InstructionText &ins) {
    const GateType g = parse_gate_name(ins.name);
    if (g != GateType::UNKNOWN) {
        return apply_stand_in(g, ins);
    }
    for (const UnsupportedInstruction &u : kUnsupportedInstructions) {
        if (u.name == ins.name) {
            st.fail("Unsupported gate: " + std::string(u.name) + " (" + std::string(u.reason) + ")");
        }
    }
    st.fail("Unknown gate: " + std::string(ins.name));
}

void check_arguments(const ParserState &st, const GateInfo &info, const std::vector<double> &args) {
    const std::string problem = argument_problem(info, args);
    if (!problem.empty()) {
        st.fail(problem);
    }
}

void dispatch_instruction(ParserState &st, GateType g, const InstructionText &ins) {
    const double x = ins.args.empty() ? 0.0 : ins.args[0];
    const uint32_t line = st.line_u32();
    switch (g) {
        case GateType::MPP: parse_mpp(ins.targets, x, line, st.circuit); return;
        case GateType::R_PAULI: parse_r_pauli(ins.targets, ins.args, line, st.circuit); return;
        case GateType::EXP_VAL: parse_exp_val(ins.targets, line, st.circuit); return;
        case GateType::E:
        case GateType::ELSE_CORRELATED_ERROR: parse_correlated_error(g, ins.targets, ins.args, line, st.circuit); return;
        case GateType::SPP:
        case GateType::SPP_DAG: parse_spp(g, ins.targets, line, st.circuit); return;
        case GateType::DETECTOR: parse_detector(ins.targets, line, st.circuit); return;
        case GateType::OBSERVABLE_INCLUDE: parse_observable_include(ins.targets, x, line, st.circuit); return;
        case GateType::TICK: parse_tick(ins.targets, ins.args, line, st.circuit); return;
        default: parse_standard_gate(st, g, ins.targets, ins.args, x); return;
    }
}

// A tagged REPEAT header: the tag is read (and checked) but a block leaves no node to keep it on.
std::string untagged_repeat_header(const ParserState &st, std::string_view line) {
    InstructionText ins;
    ins.name = line.substr(0, 6);
    std::string_view rest = line.substr(6);
    read_tag(st, rest, ins);
    return "REPEAT " + std::string(rest);
}

void parse_instruction(ParserState &st, std::string_view line) {
    const InstructionText ins = split_instruction(st, line);
    if (ins.name == "QUBIT_COORDS" || ins.name == "SHIFT_COORDS") {
        return;
    }
    const GateType g = lookup_gate(st, ins);
    check_arguments(st, gate_info(g), ins.args);
    const size_t first_new = st.circuit.nodes.size();
    dispatch_instruction(st, g, ins);
    if (ins.has_tag) {
        const NodeTag tag(ins.tag);
        for (size_t k = first_new; k < st.circuit.nodes.size(); ++k) {
            st.circuit.nodes[k].tag = tag;
        }
    }
}

// Bytes beyond ASCII are allowed in comments only (stim allows them there too).
void check_ascii(const ParserState &st, std::string_view line) {
    for (const char &c : line) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            st.fail("Non-ASCII/Unicode character detected at byte offset " + std::to_string(&c - st.text.data()) +
                    ". Only plain ASCII is supported outside comments.");
        }
    }
}

void parse_line(ParserState &st, std::string_view line, int depth) {
    line = strip_comment(line);
    if (line.empty()) {
        return;
    }
    check_ascii(st, line);
    if (line == "}") {
        st.fail("Unexpected closing brace '}'");
    }
    if (is_repeat_line(line)) {
        if (line.size() > 6 && line[6] == '[') {
            const std::string header = untagged_repeat_header(st, line);
            parse_repeat(st, header, depth);
        } else {
            parse_repeat(st, line, depth);
        }
        return;
    }
    parse_instruction(st, line);
}

}  // namespace

Target parse_target(std::string_view token, uint32_t line, const Circuit &circuit) {
    const std::string_view written = token;
    uint32_t inverted = 0;
    if (!token.empty() && token.front() == '!') {
        inverted = Target::kInvertedBit;
        token.remove_prefix(1);
    }
    if (token.substr(0, 6) == "sweep[") {
        throw ParseError("Unsupported target: " + std::string(written) + " (sweep bits are not supported)", line);
    }
    if (starts_with_rec(token)) {
        size_t close = token.find(']');
        if (close == std::string_view::npos) {
            throw ParseError("Unclosed bracket in rec reference", line);
        }
        if (close != token.size() - 1) {
            throw ParseError("Trailing characters after rec reference: " + std::string(written), line);
        }
        std::string_view inner = token.substr(4, close - 4);
        std::string_view digits = inner;
        bool negative = !digits.empty() && digits.front() == '-';
        if (negative) {
            digits.remove_prefix(1);
        }
        int64_t magnitude = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
            if (!is_digit(c)) {
                ok = false;
                break;
            }
            magnitude = magnitude * 10 + (c - '0');
            if (magnitude > (negative ? 2147483648LL : 2147483647LL)) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            throw ParseError("Invalid rec offset: " + std::string(inner), line);
        }
        int64_t offset = negative ? -magnitude : magnitude;
        if (offset >= 0) {
            throw ParseError("rec offset must be negative", line);
        }
        int64_t index = static_cast<int64_t>(circuit.num_measurements) + offset;
        if (index < 0) {
            throw ParseError("rec reference out of bounds: rec[" + std::to_string(offset) + "]", line);
        }
        if (index > kMaxIndex) {
            throw ParseError("Measurement index too large (must be < 2^28)", line);
        }
        return Target{static_cast<uint32_t>(index) | Target::kRecBit | inverted};
    }
    uint32_t value = 0;
    if (!parse_u32(token, value)) {
        throw ParseError("Invalid target: " + std::string(written), line);
    }
    if (value > kMaxIndex) {
        throw ParseError("Qubit index too large (must be < 2^28): " + std::string(written), line);
    }
    return Target{value | inverted};
}

}  // namespace internal

Circuit parse(std::string_view text, uint64_t max_ops) {
    internal::ParserState st;
    st.max_ops = max_ops;
    st.text = text;
    internal::parse_block(st, text, 0);
    // What the lines cannot show one at a time (ELSE_CORRELATED_ERROR chains), and a guard that the
    // parser makes only circuits the later stages trust.
    if (const std::optional<CircuitProblem> problem = find_circuit_problem(st.circuit)) {
        throw ParseError(problem->message, problem->line);
    }
    return std::move(st.circuit);
}

namespace {

[[noreturn]] void fail_file_too_large(const std::string &size_text, const std::string &path) {
    throw std::runtime_error("Circuit file exceeds 1GB memory limit (" + size_text + " bytes)." + path);
}

// Reads the whole stream. Regular files are read in one piece of their stated size; the remainder (or,
// for character devices, pipes and /proc files whose stated size means nothing, everything) is read in
// chunks, so the size limit holds while reading and an endless stream stops at the first byte over it.
std::string read_limited(std::istream &in, uint64_t stated_size, const std::string &path) {
    std::string content(static_cast<size_t>(stated_size), '\0');
    if (stated_size > 0 && !in.read(content.data(), static_cast<std::streamsize>(stated_size))) {
        content.resize(static_cast<size_t>(in.gcount()));
        if (in.bad()) {
            throw std::runtime_error("Error reading file: " + path);
        }
        return content;  // the file shrank since its size was read
    }
    std::vector<std::string> chunks;
    uint64_t total = content.size();
    constexpr size_t kChunk = size_t{1} << 20;
    while (in) {
        std::string chunk(kChunk, '\0');
        in.read(chunk.data(), kChunk);
        chunk.resize(static_cast<size_t>(in.gcount()));
        total += chunk.size();
        if (total > kMaxCircuitFileBytes) {
            fail_file_too_large("more than " + std::to_string(kMaxCircuitFileBytes), path);
        }
        if (!chunk.empty()) {
            chunks.push_back(std::move(chunk));
        }
    }
    if (in.bad()) {
        throw std::runtime_error("Error reading file: " + path);
    }
    content.reserve(static_cast<size_t>(total));
    for (const std::string &chunk : chunks) {
        content += chunk;
    }
    return content;
}

}  // namespace

Circuit parse_file(const std::string &path, uint64_t max_ops) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    std::ifstream in;
    // A directory opens as a stream on Linux but has no readable content.
    if (!ec && !fs::is_directory(status)) {
        in.open(path, std::ios::binary);
    }
    if (!in.is_open()) {
        throw std::runtime_error("Cannot open file: " + path);
    }
    uint64_t stated_size = 0;
    if (fs::is_regular_file(status)) {
        stated_size = fs::file_size(path, ec);
        if (ec) {
            throw std::runtime_error("Error determining file size: " + path);
        }
        if (stated_size > kMaxCircuitFileBytes) {
            fail_file_too_large(std::to_string(stated_size), path);
        }
    }
    const std::string content = read_limited(in, stated_size, path);
    return parse(content, max_ops);
}

}  // namespace quarvo
