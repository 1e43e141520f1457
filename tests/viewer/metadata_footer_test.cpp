/*
 * Checks how display name, visibility and weight are saved behind a recording's sentinel and read
 * back. record() writes a real recording with a Probe, save() parses it to find the sentinel and
 * has write_metadata put the footer there, and parse() opens the result afresh for read_metadata,
 * so what is checked has gone through the disk. Other cases put hand-made footer bytes or a bad
 * footer offset into the file, to pin down how far reading gets and what it logs. The tests share
 * a fixture with one temporary file, and each records into it first.
 */
#include "analysis/metadata_footer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/probe.h"
#include "support/byte_builder.h"
#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using testing::ByteBuilder;
using testing::TempDir;

constexpr std::chrono::nanoseconds kStart{1'706'745'599'000'000'000};

// A complete recording of "abc"/"main" with a few cycles; returns its length.
std::size_t record(const std::string& path) {
    auto file = std::make_unique<File>(path);
    // The opened file's result is an error code, so false means success here and wherever save()
    // is checked.
    EXPECT_FALSE(file->open(access::Write | access::Truncate));
    {
        // The probe owns the file and lives only in this inner scope: it must be destroyed before
        // the size is taken, so that the recording is complete on disk.
        Probe probe;
        probe.init("abc", "main", kStart, std::chrono::milliseconds{1}, 0, std::move(file));
        for (int i = 0; i < 20; ++i) {
            probe.log(kStart + std::chrono::microseconds{500 * i});
        }
    }
    return std::filesystem::file_size(path);
}

// Reads the whole file through a new handle, header first and then samples; stream_stop() and
// ended_cleanly() are asked only after both.
std::unique_ptr<Parser> parse(const std::string& path) {
    auto file = std::make_unique<File>(path);
    EXPECT_FALSE(file->open(access::Read));
    auto parser = std::make_unique<Parser>(std::move(file));
    parser->load_header();
    EXPECT_TRUE(parser->load_samples());
    return parser;
}

// The footer's place comes from parsing the file again, so saving works the same on a file that
// already has one. Returns the error of write_metadata, false when it succeeded.
std::error_code save(const std::string& path, const CurveMetadata& metadata) {
    const auto parser = parse(path);
    EXPECT_TRUE(parser->ended_cleanly());
    File file(path);
    EXPECT_FALSE(file.open(access::ReadWrite));
    return write_metadata(file, parser->header(), parser->stream_stop().position, metadata);
}

class MetadataFooter : public ::testing::Test {
protected:
    TempDir dir_;
    // Built from dir_, which therefore has to be declared before it.
    std::string path_ = dir_.file("rec.tick");
};

TEST_F(MetadataFooter, WithoutNameHasTwoEntriesBehindTheSentinel) {
    const auto length = record(path_);
    const auto sentinel = parse(path_)->stream_stop().position;
    // The sentinel is the last four bytes of a recording without a footer.
    ASSERT_EQ(static_cast<std::size_t>(sentinel), length - 4);
    EXPECT_FALSE(save(path_, {"", true, 0}));
    const auto bytes = testing::read_bytes(path_);
    // 4 bytes of entry count, then a 2-byte key and 4-byte size before each payload: 4 + (6 + 1) +
    // (6 + 4) = 21. An empty name gets no entry.
    ASSERT_EQ(bytes.size(), length + 21);
    const auto footer = std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(length), bytes.end());
    EXPECT_EQ(footer, ByteBuilder().u32(2).u16(2).u32(1).raw({1}).u16(3).u32(4).i32(0).bytes());
    const auto reread = parse(path_);
    EXPECT_EQ(reread->header().footer_offset, sentinel + 4);
    EXPECT_TRUE(reread->ended_cleanly());
    EXPECT_EQ(reread->stream_stop().position, sentinel);  // the footer changes no tick
}

TEST_F(MetadataFooter, NameComesFirstAndEverythingReadsBack) {
    const auto length = record(path_);
    EXPECT_FALSE(save(path_, {"abc", false, -7}));
    const auto bytes = testing::read_bytes(path_);
    // The 21 bytes of the two fixed entries plus 6 + 3 for the name "abc".
    ASSERT_EQ(bytes.size(), length + 30);
    const auto footer = std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(length), bytes.end());
    EXPECT_EQ(footer, ByteBuilder().u32(3).u16(1).u32(3).text("abc").u16(2).u32(1).raw({0}).u16(3).u32(4).i32(-7).bytes());
    auto parser = parse(path_);
    // Capturing starts after parse(), so only what read_metadata prints is compared.
    testing::LogCapture log;
    const CurveMetadata metadata = read_metadata(*parser);
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(metadata.display_name, "abc");
    EXPECT_FALSE(metadata.visible);
    EXPECT_EQ(metadata.display_weight, -7);
}

TEST_F(MetadataFooter, ANameBeyondTheReadersCapIsClippedSoTheRestSurvives) {
    record(path_);
    // 'a' then two-byte characters: the cap falls inside one, which is left out whole.
    std::string name = "a";
    while (name.size() < footer::kPayloadCap + 10) {
        name += "\u00e9";
    }
    // Written whole, the name would be over the cap, and the reader would give up before the
    // visibility and weight entries behind it.
    EXPECT_FALSE(save(path_, {name, false, 9}));
    auto parser = parse(path_);
    testing::LogCapture log;
    const CurveMetadata metadata = read_metadata(*parser);
    EXPECT_EQ(log.take(), "");
    // The name has an odd length after every whole character, 1 + 2k bytes, while the cap of 65536
    // is even: the last character that fits ends at 65535.
    EXPECT_EQ(metadata.display_name, name.substr(0, footer::kPayloadCap - 1));
    EXPECT_FALSE(metadata.visible);
    EXPECT_EQ(metadata.display_weight, 9);
}

TEST_F(MetadataFooter, SavingAgainIsStableAndAShorterNameShrinksTheFile) {
    record(path_);
    EXPECT_FALSE(save(path_, {"a long display name", true, 3}));
    const auto first = testing::read_bytes(path_);
    EXPECT_FALSE(save(path_, {"a long display name", true, 3}));
    EXPECT_EQ(testing::read_bytes(path_), first);
    EXPECT_FALSE(save(path_, {"short", true, 3}));
    // The names are 19 and 5 bytes long, so the file loses 14: the old footer's tail must be cut
    // off, not just overwritten.
    EXPECT_EQ(testing::read_bytes(path_).size(), first.size() - 14);
}

TEST_F(MetadataFooter, FileWithoutSentinelIsLeftAlone) {
    const auto length = record(path_);
    // Takes off exactly the four bytes of the sentinel and leaves the ticks before it whole.
    std::filesystem::resize_file(path_, length - 4);
    const auto before = testing::read_bytes(path_);
    const auto parser = parse(path_);
    EXPECT_FALSE(parser->ended_cleanly());
    File file(path_);
    ASSERT_FALSE(file.open(access::ReadWrite));
    // No sentinel, no place for a footer: only a positive sentinel position is taken.
    for (const std::int64_t position : {std::int64_t{0}, -parser->stream_stop().position}) {
        EXPECT_EQ(write_metadata(file, parser->header(), position, {"x", true, 1}),
                  from_errno(EINVAL))
            << position;
    }
    EXPECT_EQ(testing::read_bytes(path_), before);
}

// Footers written by hand, read into a parser.
struct ReadCase {
    const char* what;
    std::vector<std::uint8_t> footer;
    // The exact text logged; empty when the footer must be read without a message.
    std::string output;
    std::string name;
    // Visible and a weight of 0 are what remains when the footer gives no usable value.
    bool visible;
    std::int32_t weight;
};

// MetadataFooter is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ReadMetadata : public MetadataFooter, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadMetadata, ReadsWhatItCanAndSaysWhereItStopped) {
    const auto& c = GetParam();
    const auto length = record(path_);
    // Footer behind the sentinel; the header's footer offset points at it.
    auto bytes = testing::read_bytes(path_);
    bytes.insert(bytes.end(), c.footer.begin(), c.footer.end());
    const std::int64_t offset = static_cast<std::int64_t>(length);
    // The offset's place in the header depends on the lengths of the two names record() writes,
    // "abc" and "main": 3 and 4.
    std::memcpy(bytes.data() + header::footer_offset_position(3, 4), &offset, sizeof offset);
    testing::write_bytes(path_, bytes);
    auto parser = parse(path_);
    testing::LogCapture log;
    const CurveMetadata metadata = read_metadata(*parser);
    EXPECT_EQ(log.take(), c.output) << c.what;
    EXPECT_EQ(metadata.display_name, c.name) << c.what;
    EXPECT_EQ(metadata.visible, c.visible) << c.what;
    EXPECT_EQ(metadata.display_weight, c.weight) << c.what;
}

std::vector<std::uint8_t> bytes_of(const ByteBuilder& b) { return b.bytes(); }

// A name of `size` zero bytes followed by a weight of 9, which shows whether reading went on. At
// 65536 bytes the name is kept and the weight is 9; at 65537 reading stops at the name, leaving an
// empty name and weight 0.
ReadCase big_payload(const char* what, std::uint32_t size, std::string output) {
    ByteBuilder b;
    b.u32(2).u16(1).u32(size).zeros(size).u16(3).u32(4).i32(9);
    return {what, b.bytes(), std::move(output), size <= 0x10000 ? std::string(size, '\0') : "", true,
            size <= 0x10000 ? 9 : 0};
}

// Entries are numbered from 0 in the messages, and values read before a stop are kept: the
// truncated key case announces two entries, takes weight 5 from the first, then finds one byte of
// a two-byte key and reports entry 1. A payload of the wrong length or an unknown key does not end
// the reading, since the size tells where the next entry begins.
INSTANTIATE_TEST_SUITE_P(
    Footers, ReadMetadata,
    ::testing::Values(
        ReadCase{"no entries", bytes_of(ByteBuilder().u32(0)), "", "", true, 0},
        ReadCase{"missing entry count", bytes_of(ByteBuilder().raw({1, 0})),
                 "[Metadata] Truncated footer: missing entry_count\n", "", true, 0},
        ReadCase{"truncated key", bytes_of(ByteBuilder().u32(2).u16(3).u32(4).i32(5).raw({1})),
                 "[Metadata] Truncated footer at entry 1\n", "", true, 5},
        ReadCase{"truncated payload", bytes_of(ByteBuilder().u32(1).u16(1).u32(10).text("abc")),
                 "[Metadata] Truncated payload at entry 0\n", "", true, 0},
        ReadCase{"short payloads are ignored",
                 bytes_of(ByteBuilder().u32(2).u16(2).u32(0).u16(3).u32(2).raw({7, 7})), "", "", true, 0},
        ReadCase{"longer payloads use their first bytes",
                 bytes_of(ByteBuilder().u32(2).u16(2).u32(3).raw({0, 1, 1}).u16(3).u32(6).i32(-2).raw({9, 9})), "",
                 "", false, -2},
        ReadCase{"unknown key is skipped",
                 bytes_of(ByteBuilder().u32(2).u16(7).u32(3).raw({1, 2, 3}).u16(1).u32(2).text("ok")),
                 "[Metadata] Unknown key id: 7\n", "ok", true, 0},
        ReadCase{"last occurrence wins",
                 bytes_of(ByteBuilder().u32(2).u16(1).u32(1).text("a").u16(1).u32(1).text("b")), "", "b", true, 0},
        big_payload("payload at the cap", 0x10000, ""),
        big_payload("payload over the cap", 0x10001,
                    "[Metadata] Payload size 65537 exceeds cap (65536) at entry 0 \u2014 footer is likely corrupt, "
                    "aborting.\n")),
    testing::NameFromWhat());

TEST_F(MetadataFooter, FooterOffsetPastTheEndSaysTheCountIsMissing) {
    const auto length = record(path_);
    auto bytes = testing::read_bytes(path_);
    // Nothing is appended, so the offset points 1000 bytes beyond the file's end. The ticks must
    // still load, as parse() expects, and the message is the one for a count cut short.
    const std::int64_t offset = static_cast<std::int64_t>(length) + 1000;
    std::memcpy(bytes.data() + header::footer_offset_position(3, 4), &offset, sizeof offset);
    testing::write_bytes(path_, bytes);
    auto parser = parse(path_);
    testing::LogCapture log;
    read_metadata(*parser);
    EXPECT_EQ(log.take(), "[Metadata] Truncated footer: missing entry_count\n");
}

}  // namespace
}  // namespace quorl
