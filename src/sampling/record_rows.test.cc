/*
 * Checks the byte count and bit-packed and plain layouts of one 11-bit row.
 */
#include "sampling/record_rows.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarvo {
namespace {

TEST(RecordRows, PacksLittleEndianAndPadsToWholeBytes) {
    const std::vector<uint8_t> bits = {1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1};
    EXPECT_EQ(record_row_bytes(11, true), 2u);
    EXPECT_EQ(record_row_bytes(11, false), 11u);
    EXPECT_EQ(record_row_bytes(0, true), 0u);
    // Filling with 0xFF shows the padding bits of the last byte are cleared.
    std::vector<uint8_t> row(2, 0xFF);
    write_record_row(bits.data(), 11, true, row.data());
    // Bits 0 and 7 give 0x81; bits 9 and 10 land at positions 1 and 2 of byte 1, giving 0x06.
    EXPECT_EQ(row[0], 0x81);
    EXPECT_EQ(row[1], 0x06);
    std::vector<uint8_t> plain(11, 7);
    write_record_row(bits.data(), 11, false, plain.data());
    EXPECT_EQ(plain, bits);
}

}  // namespace
}  // namespace quarvo
