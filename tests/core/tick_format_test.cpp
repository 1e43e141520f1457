/*
 * Checks the tick file format at byte level, both the writing side (header, clipped names, tick
 * records) and the reading side (one record decoded at a time). Expected bytes are spelled out by
 * hand or put together with ByteBuilder, so writer and reader are each held to the format itself
 * and not merely to each other. Most checks are table driven: a case struct feeds a parameterised
 * test, and boundary values sit in the tables. The tests share no state and can run in any order.
 */
#include "core/tick_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/byte_builder.h"
#include "support/case_name.h"

namespace quorl {
namespace {

using testing::ByteBuilder;

// Reads the header's own offset field, which the tests compare with the real size. The header must
// hold at least eight bytes from kOffset on. The bytes are taken in host order, so the number
// matches the little-endian file layout on a little-endian machine.
std::uint64_t offset_field(const std::vector<std::uint8_t>& header) {
    std::uint64_t offset = 0;
    std::memcpy(&offset, header.data() + header::kOffset, sizeof offset);
    return offset;
}

struct HeaderSizeCase {
    std::size_t process_length;
    std::size_t thread_length;
    // Where the preamble must start, counted from the first header byte and including the padding.
    std::uint64_t offset;
};

class HeaderSize : public ::testing::TestWithParam<HeaderSizeCase> {};

TEST_P(HeaderSize, OffsetIsPaddedToEightAndPreambleFollows) {
    const auto& c = GetParam();
    const auto header = build_tick_header(TickTag{}, std::chrono::nanoseconds{1},
                                          std::string(c.process_length, 'p'),
                                          std::string(c.thread_length, 't'));
    EXPECT_EQ(offset_field(header), c.offset);
    // Fatal on mismatch, because the checks below index up to c.offset and step back eight bytes
    // from the end, which a shorter header would not allow.
    ASSERT_EQ(header.size(), c.offset + header::kPreambleSize);
    // Padding between the footer offset and the preamble is zero.
    const auto unpadded = header::kFixedSize + c.process_length + c.thread_length;
    // With lengths 3 and 4 the names end at 59, so bytes 59 to 63 are checked; with 4 and 0 they
    // end at 56, already a multiple of eight, and the loop does not run.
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
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs unique names, which the pair of lengths provides.
                             return "names_" + std::to_string(param_info.param.process_length) + "_" +
                                    std::to_string(param_info.param.thread_length);
                         });

TEST(BuildTickHeader, LaysOutEveryFieldLittleEndian) {
    TickTag tag{};
    for (std::size_t i = 0; i < tag.size(); ++i) {
        // Sixteen different values, 0xA0 to 0xAF, so that a swapped or shifted tag byte shows.
        tag[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    // Each byte differs, so a wrong byte order cannot pass unnoticed.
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
    // More than a 16-bit length can express: merely narrowing 70000 would store 4464 while 70000
    // bytes followed, and a reader would look for the thread name in the middle of the process
    // name.
    const std::string process(70000, 'x');
    const auto header = build_tick_header(TickTag{}, std::chrono::nanoseconds{0}, process, "t");
    std::uint16_t length = 0;
    std::memcpy(&length, header.data() + header::kProcessLength, sizeof length);
    EXPECT_EQ(length, 65535);
    // The thread name's length field follows exactly `length` process bytes.
    std::uint16_t thread_length = 0;
    // Two bytes of length field plus 65535 of text put this field at an odd position, hence the
    // copy instead of a cast pointer.
    std::memcpy(&thread_length, header.data() + header::kProcessLength + 2 + length,
                sizeof thread_length);
    EXPECT_EQ(thread_length, 1);
    EXPECT_EQ(header[header::kProcessLength + 4 + length], 't');
    EXPECT_EQ(offset_field(header) % 8, 0u);
}

struct ClipCase {
    const char* what;
    std::string name;
    // In bytes, not characters.
    std::size_t expected_length;
};

class ClipName : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipName, KeepsWholeUtf8SequencesWithinTheLimit) {
    EXPECT_EQ(clip_name(GetParam().name).size(), GetParam().expected_length);
}

// Places `tail` at an exact byte position, so that a multi-byte character can be made to end on
// the limit or cross it.
std::string ascii_then(std::size_t ascii, const std::string& tail) {
    return std::string(ascii, 'a') + tail;
}

// The limit is 65535 bytes. Two bytes after 65534 would end at 65536, so the whole character goes
// and 65534 remain. Four bytes after 65531 end exactly at 65535 and stay, and only the "z" is
// dropped. After 65533 just half of the four would fit, so none is kept.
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

// Every reader sizes and classifies records through one decoder; a word's kind is decided
// by its first set bit among 2, 0, 1, 3, as tick files have always been read.
struct RecordCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    RecordKind kind;
    std::size_t size;  // 0: the bytes end inside the record
    // Not compared when size is 0, since a record cut short has no payload to report.
    std::int64_t value;
};

class DecodeRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(DecodeRecord, GivesKindSizeAndPayload) {
    const auto& c = GetParam();
    // The length passed is all that is available, not the record's own size. In the case
    // 0x8000000A twelve bytes are given but a priority takes eight, so the last four must be left
    // for the next record.
    const Record record = decode_record(c.bytes.data(), c.bytes.size());
    // Checked for cut records too: a complete word with half its payload still yields its kind,
    // while two bytes of a word yield Unknown.
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(record.size, c.size);
    if (c.size != 0) {
        EXPECT_EQ(record.value, c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, DecodeRecord,
    ::testing::Values(
        RecordCase{"sample word", ByteBuilder().u32(0x7FFFFFFF).bytes(), RecordKind::Sample, 4, 0x7FFFFFFF},
        RecordCase{"reference", ByteBuilder().u32(word::kReference).i64(-5).bytes(), RecordKind::Reference, 12, -5},
        RecordCase{"period", ByteBuilder().u32(word::kPeriod).i64(1'000'000).bytes(), RecordKind::Period, 12,
                   1'000'000},
        RecordCase{"priority", ByteBuilder().u32(word::kPriority).i32(-80).bytes(), RecordKind::Priority, 8, -80},
        RecordCase{"threshold", ByteBuilder().u32(word::kThreshold).i64(7).bytes(), RecordKind::Threshold, 12, 7},
        RecordCase{"sentinel", ByteBuilder().u32(word::kEndOfStream).u32(1).bytes(), RecordKind::EndOfStream, 4, 0},
        RecordCase{"bits 1 and 3: a priority", ByteBuilder().u32(0x8000000A).i32(3).u32(9).bytes(),
                   RecordKind::Priority, 8, 3},
        RecordCase{"bits 2 and 3: a reference", ByteBuilder().u32(0x8000000C).i64(11).bytes(), RecordKind::Reference,
                   12, 11},
        RecordCase{"sentinel bit with bit 0: a period", ByteBuilder().u32(0x80000011).i64(4).bytes(),
                   RecordKind::Period, 12, 4},
        RecordCase{"no known bit", ByteBuilder().u32(0x80000020).u32(0).bytes(), RecordKind::Unknown, 4, 0},
        RecordCase{"command bit alone", ByteBuilder().u32(word::kCommandBit).bytes(), RecordKind::Unknown, 4, 0},
        RecordCase{"payload cut short", ByteBuilder().u32(word::kReference).u32(0).bytes(), RecordKind::Reference, 0,
                   0},
        RecordCase{"word cut short", ByteBuilder().u16(1).bytes(), RecordKind::Unknown, 0, 0}),
    testing::NameFromWhat());

// A writer's choice between a sample word and a reference command.
TEST(AppendTick, UsesASampleWordOnlyWhereTheDifferenceFits) {
    struct Case {
        // Empty before the first tick of a stream, which forces a reference command whatever the
        // time.
        std::optional<std::int64_t> reference;
        std::int64_t time;
        std::vector<std::uint8_t> bytes;
        // A reference command moves the reference to its own time; a sample word leaves it alone,
        // so later differences still count from the same base.
        std::int64_t reference_after;
    };
    // From reference 100, a difference of 0x7FFFFFFF is the largest sample word. One more would
    // set the top bit, which marks a command, so the full time is written instead. Time 99 gives
    // -1, which a sample word cannot hold either. The LL suffix keeps 100 + 0x7FFFFFFF from
    // overflowing int.
    const std::vector<Case> cases = {
        {std::nullopt, 100, ByteBuilder().u32(word::kReference).i64(100).bytes(), 100},
        {100, 100, ByteBuilder().u32(0).bytes(), 100},
        {100, 100 + 0x7FFFFFFFLL, ByteBuilder().u32(0x7FFFFFFF).bytes(), 100},
        {100, 100 + 0x80000000LL, ByteBuilder().u32(word::kReference).i64(100 + 0x80000000LL).bytes(),
         100 + 0x80000000LL},
        {100, 99, ByteBuilder().u32(word::kReference).i64(99).bytes(), 99},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes;
        // A copy, because append_tick updates the reference it is given and the case must stay
        // unchanged for the comparison.
        auto reference = c.reference;
        append_tick(bytes, reference, c.time);
        EXPECT_EQ(bytes, c.bytes) << c.time;
        EXPECT_EQ(reference, c.reference_after) << c.time;
    }
}

}  // namespace
}  // namespace quorl
