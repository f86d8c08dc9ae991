/*
 * Defines, where stim's Tableau and the HIR noise records are complete, the special members of
 * OptionalTableau and ConstantPool, plus the SourceMap appenders. OptionalTableau copies deeply,
 * allocating a new tableau, while moves only hand over the pointer. copy_entry and merge_entries
 * both end in append_entry, which extends the concatenated lines, pushes the new end offset and
 * records the active dimension.
 */
#include "bytecode/compiled_module.h"

#include <limits>
#include <stdexcept>

#include "hir/hir_module.h"
#include "stim/stabilizers/tableau.h"

namespace quarvo {

OptionalTableau::OptionalTableau() noexcept = default;
// A fresh tableau is allocated from the source, so copies never share one; an empty source gives
// an empty copy.
OptionalTableau::OptionalTableau(const OptionalTableau &other)
    : value_(other.value_ ? std::make_unique<stim::Tableau<64>>(*other.value_) : nullptr) {}
OptionalTableau::OptionalTableau(OptionalTableau &&other) noexcept = default;
OptionalTableau &OptionalTableau::operator=(OptionalTableau &&other) noexcept = default;
OptionalTableau::~OptionalTableau() = default;

OptionalTableau &OptionalTableau::operator=(const OptionalTableau &other) {
    if (this != &other) {
        value_ = other.value_ ? std::make_unique<stim::Tableau<64>>(*other.value_) : nullptr;
    }
    return *this;
}

OptionalTableau &OptionalTableau::operator=(const stim::Tableau<64> &value) {
    value_ = std::make_unique<stim::Tableau<64>>(value);
    return *this;
}

OptionalTableau &OptionalTableau::operator=(stim::Tableau<64> &&value) {
    value_ = std::make_unique<stim::Tableau<64>>(std::move(value));
    return *this;
}

void OptionalTableau::reset() noexcept { value_.reset(); }

ConstantPool::ConstantPool() = default;
ConstantPool::ConstantPool(const ConstantPool &other) = default;
ConstantPool::ConstantPool(ConstantPool &&other) noexcept = default;
ConstantPool &ConstantPool::operator=(const ConstantPool &other) = default;
ConstantPool &ConstantPool::operator=(ConstantPool &&other) noexcept = default;
ConstantPool::~ConstantPool() = default;

void SourceMap::append_entry(const uint32_t *entry_lines, size_t num_lines, uint32_t active_k) {
    // Offsets are 32-bit; refuse rather than wrap.
    if (num_lines > std::numeric_limits<uint32_t>::max() - lines.size()) {
        throw std::length_error("source map exceeds 2^32 - 1 lines");
    }
    lines.insert(lines.end(), entry_lines, entry_lines + num_lines);
    offsets.push_back(static_cast<uint32_t>(lines.size()));
    active_k_history.push_back(active_k);
}

void SourceMap::copy_entry(const SourceMap &src, size_t i) {
    const uint32_t begin = src.offsets[i];
    append_entry(src.lines.data() + begin, src.offsets[i + 1] - begin, src.active_k_history[i]);
}

void SourceMap::merge_entries(const SourceMap &src, size_t first, size_t last) {
    const uint32_t begin = src.offsets[first];
    // Entries are contiguous, so the lines of first .. last-1 form one slice; with offsets {0, 1,
    // 3}, merging 0 and 2 takes lines [0, 3).
    append_entry(src.lines.data() + begin, src.offsets[last] - begin, src.active_k_history[last - 1]);
}

}  // namespace quarvo
