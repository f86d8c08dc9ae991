#pragma once

// Row layouts of sampled record arrays, shared by every sampler: one byte per bit, or bit-packed rows in
// stim's b8 layout (bit j of a row is bit j % 8 of byte j / 8, rows padded to whole bytes), which
// stim.write_shot_data_file and stim.read_shot_data_file accept as they are.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarvo {

// Bytes one row of `width` records takes.
inline size_t record_row_bytes(uint32_t width, bool bit_packed) {
    return bit_packed ? (static_cast<size_t>(width) + 7) / 8 : width;
}

// Writes `width` 0/1 bytes as one row of the chosen layout; `row` has record_row_bytes(width) bytes.
inline void write_record_row(const uint8_t *bits, uint32_t width, bool bit_packed, uint8_t *row) {
    if (!bit_packed) {
        if (width != 0) std::memcpy(row, bits, width);
        return;
    }
    const uint32_t full = width / 8;
    for (uint32_t b = 0; b < full; ++b) {
        const uint8_t *v = bits + 8 * b;
        row[b] = static_cast<uint8_t>((v[0] & 1) | (v[1] & 1) << 1 | (v[2] & 1) << 2 | (v[3] & 1) << 3 |
                                      (v[4] & 1) << 4 | (v[5] & 1) << 5 | (v[6] & 1) << 6 | (v[7] & 1) << 7);
    }
    if (width % 8 != 0) {
        uint8_t last = 0;
        for (uint32_t j = 8 * full; j < width; ++j) last |= static_cast<uint8_t>((bits[j] & 1) << (j % 8));
        row[full] = last;
    }
}

}  // namespace quarvo
