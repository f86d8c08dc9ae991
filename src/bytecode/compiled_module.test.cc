/*
 * Checks the module's plain data: a default module and pool start empty, with unit global weight
 * and the unpopulated source map [0]. Bytecode buffers start on 32-byte boundaries, and copies own
 * their tableau. SourceMap copy and merge produce the expected lines, offsets and active
 * dimensions, both alone and after existing entries.
 */
#include "bytecode/compiled_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hir/hir_module.h"
#include "stim/stabilizers/tableau.h"

using namespace quarvo;

namespace {

// Entry i is appended with active dimension ks[i], so ks needs at least as many elements as
// entries; the result is a populated map.
SourceMap map_of(const std::vector<std::vector<uint32_t>> &entries, const std::vector<uint32_t> &ks) {
    SourceMap map;
    for (size_t i = 0; i < entries.size(); ++i) {
        map.append_entry(entries[i].data(), entries[i].size(), ks[i]);
    }
    return map;
}

}  // namespace

TEST(compiled_module, fresh_pool_and_module_are_empty) {
    const CompiledModule m;
    const ConstantPool &pool = m.constant_pool;
    EXPECT_FALSE(pool.final_tableau.has_value());
    EXPECT_EQ(pool.global_weight, std::complex<double>(1.0, 0.0));
    EXPECT_EQ(pool.cp_masks.capacity(), 0u);
    EXPECT_EQ(pool.exp_val_masks.capacity(), 0u);
    EXPECT_EQ(pool.noise_masks.capacity(), 0u);
    EXPECT_TRUE(pool.noise_sites.empty());
    EXPECT_TRUE(pool.noise_hazards.empty());
    EXPECT_TRUE(m.bytecode.empty());
    EXPECT_EQ(m.source_map.offsets, std::vector<uint32_t>{0});
    EXPECT_TRUE(m.source_map.lines.empty());
    EXPECT_TRUE(m.source_map.active_k_history.empty());
    EXPECT_FALSE(m.has_postselection);
}

TEST(compiled_module, bytecode_storage_is_32_byte_aligned) {
    // The sizes run from one element to a thousand, so the buffers are grown by repeated
    // push_back, and each final buffer must start on a 32-byte boundary.
    for (size_t n : {1, 2, 3, 17, 1000}) {
        Bytecode code;
        for (size_t i = 0; i < n; ++i) {
            code.push_back(make_noise(static_cast<uint32_t>(i)));
        }
        EXPECT_EQ(reinterpret_cast<uintptr_t>(code.data()) % 32, 0u) << n;
    }
}

TEST(compiled_module, copies_are_deep_and_moves_transfer) {
    CompiledModule m;
    m.constant_pool.final_tableau = stim::Tableau<64>::identity(3);
    m.constant_pool.final_tableau->prepend_H_XZ(1);
    m.constant_pool.noise_sites.push_back(NoiseSite{{NoiseChannel{0, 0.25}}});
    m.constant_pool.readout_noise.push_back(ReadoutNoiseEntry{2, 0.5});
    m.bytecode.push_back(make_noise(0));

    CompiledModule copy = m;
    // H applied twice cancels, so the copy returns to identity while the original keeps one H; a
    // shared tableau would make both equal.
    copy.constant_pool.final_tableau->prepend_H_XZ(1);
    EXPECT_EQ(*m.constant_pool.final_tableau != stim::Tableau<64>::identity(3), true);
    EXPECT_EQ(*copy.constant_pool.final_tableau, stim::Tableau<64>::identity(3));
    EXPECT_EQ(copy.constant_pool.noise_sites[0].channels[0].prob, 0.25);
    EXPECT_EQ(copy.constant_pool.readout_noise[0].meas_idx, 2u);

    CompiledModule moved = std::move(m);
    EXPECT_TRUE(moved.constant_pool.final_tableau.has_value());
    EXPECT_EQ(moved.bytecode.size(), 1u);
}

TEST(source_map, copy_and_merge_entries) {
    const SourceMap src = map_of({{4}, {4, 5}, {}, {9}}, {0, 1, 1, 2});
    struct Row {
        const char *name;
        size_t first, last;  // merge_entries(first, last); last = first + 1 is also checked as a copy
        std::vector<uint32_t> lines;
        uint32_t active_k;
    };
    const Row rows[] = {
        {"single", 1, 2, {4, 5}, 1},
        {"pair_keeps_duplicates", 0, 2, {4, 4, 5}, 1},
        {"empty_entry", 2, 3, {}, 1},
        {"all", 0, 4, {4, 4, 5, 9}, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SourceMap merged;
        merged.merge_entries(src, row.first, row.last);
        EXPECT_EQ(merged.lines, row.lines);
        EXPECT_EQ(merged.offsets, (std::vector<uint32_t>{0, static_cast<uint32_t>(row.lines.size())}));
        EXPECT_EQ(merged.active_k_history, std::vector<uint32_t>{row.active_k});
        // A copy of entry i must equal a merge of the single range i .. i+1.
        if (row.last == row.first + 1) {
            SourceMap copied;
            copied.copy_entry(src, row.first);
            EXPECT_EQ(copied.lines, merged.lines);
            EXPECT_EQ(copied.offsets, merged.offsets);
            EXPECT_EQ(copied.active_k_history, merged.active_k_history);
        }
    }
}

TEST(source_map, entries_append_after_existing_ones) {
    const SourceMap src = map_of({{1}, {2, 3}}, {0, 1});
    SourceMap out = map_of({{7}}, {5});
    // Starting from {7} with offsets {0, 1}, copying entry 1 adds {2, 3} (end 3), and merging
    // entries 0 and 1 adds {1, 2, 3} (end 6) with entry 1's active dimension, 1.
    out.copy_entry(src, 1);
    out.merge_entries(src, 0, 2);
    EXPECT_EQ(out.lines, (std::vector<uint32_t>{7, 2, 3, 1, 2, 3}));
    EXPECT_EQ(out.offsets, (std::vector<uint32_t>{0, 1, 3, 6}));
    EXPECT_EQ(out.active_k_history, (std::vector<uint32_t>{5, 1, 1}));
    EXPECT_EQ(out.num_entries(), 3u);
}
