#include "core/tick_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/byte_builder.h"
#include "support/case_name.h"

namespace quorl {
namespace {

using testing::ByteBuilder;

std::uint64_t offset_field(const std::vector<std::uint8_t>& header) {
    std::uint64_t offset = 0;
    std::memcpy(&offset, header.data() + header::kOffset, sizeof offset);
    return offset;
}

struct HeaderSizeCase {
    std::size_t process_length;
    std::size_t thread_length;
    std::uint64_t offset;
};

class HeaderSize : public ::testing::TestWithParam<HeaderSizeCase> {};

TEST_P(HeaderSize, OffsetIsPaddedToEightAndPreambleFollows) {
    const auto& c = GetParam();
    const auto header = build_tick_header(TickTag{}, std::chrono::nanoseconds{1},
                                          std::string(c.process_length, 'p'),
                                          std::string(c.thread_length, 't'));
    EXPECT_EQ(offset_field(header), c.offset);
    ASSERT_EQ(header.size(), c.offset + header::kPreambleSize);
    // Padding between the footer offset and the preamble is zero.
    const auto unpadded = header::kFixedSize + c.process_length + c.thread_length;
    for (auto i = unpadded; i < c.offset; ++i) {
        EXPECT_EQ(header[i], 0) << "padding byte " << i;
    }
    // Preamble: u16 1 and six zero bytes.
    const std::vector<std::uint8_t> preamble(header.end() - 8, header.end());
    EXPECT_EQ(preamble, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Names, HeaderSize,
                         ::testing::Values(HeaderSizeCase{0, 0, 56},   // 52 -> 56
                                           HeaderSizeCase{3, 4, 64},   // 59 -> 64
                                           HeaderSizeCase{4, 0, 56},   // 56: no padding
                                           HeaderSizeCase{7, 6, 72},   // 65 -> 72
                                           HeaderSizeCase{12, 0, 64},  // 64: no padding
                                           HeaderSizeCase{65535, 65535, 131128}),
                         [](const auto& param_info) {
                             return "names_" + std::to_string(param_info.param.process_length) + "_" +
                                    std::to_string(param_info.param.thread_length);
                         });

TEST(BuildTickHeader, LaysOutEveryFieldLittleEndian) {
    TickTag tag{};
    for (std::size_t i = 0; i < tag.size(); ++i) {
        tag[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const std::int64_t start = 0x0102030405060708;
    const auto header = build_tick_header(tag, std::chrono::nanoseconds{start}, "abc", "main");

    ByteBuilder expected;
    expected.raw({0x02, 0x00, 0x00, 0x00})                  // major 2, minor 0
        .zeros(4)                                            // reserved
        .raw({0x40, 0, 0, 0, 0, 0, 0, 0})                    // offset 64
        .raw({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD,
              0xAE, 0xAF})                                   // tag, carried as is
        .raw({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})  // start
        .raw({0x03, 0x00})
        .text("abc")
        .raw({0x04, 0x00})
        .text("main")
        .zeros(8)  // footer offset
        .zeros(5)  // padding
        .raw({0x01, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(header, expected.bytes());
}

TEST(BuildTickHeader, LongNamesAreClippedSoLengthMatchesBytes) {
    const std::string process(70000, 'x');
    const auto header = build_tick_header(TickTag{}, std::chrono::nanoseconds{0}, process, "t");
    std::uint16_t length = 0;
    std::memcpy(&length, header.data() + header::kProcessLength, sizeof length);
    EXPECT_EQ(length, 65535);
    // The thread name's length field follows exactly `length` process bytes.
    std::uint16_t thread_length = 0;
    std::memcpy(&thread_length, header.data() + header::kProcessLength + 2 + length,
                sizeof thread_length);
    EXPECT_EQ(thread_length, 1);
    EXPECT_EQ(header[header::kProcessLength + 4 + length], 't');
    EXPECT_EQ(offset_field(header) % 8, 0u);
}

struct ClipCase {
    const char* what;
    std::string name;
    std::size_t expected_length;
};

class ClipName : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipName, KeepsWholeUtf8SequencesWithinTheLimit) {
    EXPECT_EQ(clip_name(GetParam().name).size(), GetParam().expected_length);
}

std::string ascii_then(std::size_t ascii, const std::string& tail) {
    return std::string(ascii, 'a') + tail;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ClipName,
    ::testing::Values(ClipCase{"empty", "", 0},
                      ClipCase{"at limit", std::string(65535, 'a'), 65535},
                      ClipCase{"one over", std::string(65536, 'a'), 65535},
                      ClipCase{"two byte char straddles", ascii_then(65534, "\xC3\xA9"), 65534},
                      ClipCase{"four byte char ends at limit",
                               ascii_then(65531, "\xF0\x9F\x98\x80") + "z", 65535},
                      ClipCase{"four byte char cut after two",
                               ascii_then(65533, "\xF0\x9F\x98\x80"), 65533}),
    testing::NameFromWhat());

}  // namespace
}  // namespace quorl
