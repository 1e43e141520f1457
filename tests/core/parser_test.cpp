/*
 * Builds tick streams byte by byte, loads them through Parser and checks the header fields, the
 * ticks and the way each stream ended. The usual path is stream_start for a valid beginning, more
 * words appended by the test, then ParserTest::parse, which writes the bytes to a temporary file
 * and hands it to parse_file. There the header is loaded before the samples, and the parser comes
 * back together with the result of load_samples. Two tests leave that path: one feeds the parser
 * from an in-memory source that fails partway, the other lets a Probe write the file. Timestamp
 * formatting is checked separately at the end.
 */
#include "core/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/byte_order.h"
#include "core/file.h"
#include "core/probe.h"
#include "support/byte_builder.h"
#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::nanoseconds;
using testing::ByteBuilder;
using testing::TempDir;

// The quarter second is there on purpose: names and timestamps show whole seconds, so the fraction
// must vanish from the text while it stays in the nanosecond value.
constexpr std::int64_t kStart = 1'706'745'599'250'000'000;  // 2024-01-31 23:59:59.25 UTC
constexpr std::int64_t kMs = 1'000'000;

// A version-2 stream for "abc"/"main" up to the first word, ready for words to be appended.
ByteBuilder stream_start(std::int64_t start = kStart) {
    ByteBuilder b;
    // The built header already contains the 8-byte preamble. For "abc" and "main" the fields end
    // at byte 59, padding takes them to 64 and the preamble to 72, so the period command starts at
    // 72.
    b.raw(build_tick_header(TickTag{}, nanoseconds{start}, "abc", "main"));
    // Neither command is a tick. Together they take 12 + 8 bytes, so whatever a test appends
    // starts at byte 92, and tests that check positions measure them from the builder's size.
    b.u32(word::kPeriod).i64(kMs).u32(word::kPriority).i32(5);
    return b;
}

// Owns the parser, so a test can go on querying it after loading. `loaded` is what load_samples
// returned, which is false for a stream without a tick even when its header was read in full.
// Tests unpack both with structured bindings, so the order of the members matters.
struct Parsed {
    std::unique_ptr<Parser> parser;
    bool loaded;
};

Parsed parse_file(const std::string& path) {
    auto file = std::make_unique<File>(path);
    // open returns an error code, so false means that it succeeded.
    EXPECT_FALSE(file->open(access::Read));
    auto parser = std::make_unique<Parser>(std::move(file));
    // The result is not looked at here: the damaged-header cases depend on load_samples being
    // tried after a header that could not be read properly.
    parser->load_header();
    const bool loaded = parser->load_samples();
    return {std::move(parser), loaded};
}

class ParserTest : public ::testing::Test {
protected:
    // Reuses one file name within a test, so each call overwrites the stream of the call before
    // it.
    Parsed parse(const std::vector<std::uint8_t>& bytes) {
        const auto path = dir_.file("stream.tick");
        testing::write_bytes(path, bytes);
        return parse_file(path);
    }
    TempDir dir_;
};

TEST_F(ParserTest, ReadsHeaderFields) {
    TickTag tag{};
    // Marking the first and the last byte shows a tag that is shifted or cut short, which an
    // all-zero tag would hide.
    tag[0] = 0x11;
    tag[15] = 0xFF;
    auto b = ByteBuilder().raw(build_tick_header(tag, nanoseconds{kStart}, "ctrl", "loop"));
    const auto [parser, loaded] = parse(b.u32(word::kEndOfStream).bytes());
    // There is no tick, so loading reports failure, yet the header, the name and the stop position
    // below must still be filled in.
    EXPECT_FALSE(loaded);
    const TickHeader& header = parser->header();
    EXPECT_EQ(header.major, 2);
    EXPECT_EQ(header.minor, 0);
    EXPECT_EQ(header.offset, 64u);
    EXPECT_EQ(header.tag, tag);
    EXPECT_EQ(header.start, kStart);
    EXPECT_EQ(header.process, "ctrl");
    EXPECT_EQ(header.thread, "loop");
    EXPECT_EQ(header.footer_offset, 0);
    // The fixed fields take 40 bytes, then each name has a 2-byte length in front of its 4
    // characters: 40 + 6 + 6 = 52.
    EXPECT_EQ(header.footer_offset_position(), 40u + 2 + 4 + 2 + 4);
    EXPECT_EQ(parser->preamble_value(), 1);
    EXPECT_EQ(parser->name(), "ctrl.loop (20240131T235959Z)");
    EXPECT_EQ(parser->begin(), -1);
    EXPECT_EQ(parser->end(), -1);
    EXPECT_EQ(parser->stream_stop().end, StreamEnd::Sentinel);
    // The header ends at 64 and the preamble takes 8 bytes, so the sentinel is the word at 72. The
    // position is that of the sentinel itself, not of the byte behind it.
    EXPECT_EQ(parser->stream_stop().position, 72);

    testing::LogCapture log;
    parser->print_header();
    EXPECT_EQ(log.take(),
              "version: 2.0\n"
              "offset:  64\n"
              "start:   1706745599250000000\n"
              "process: ctrl\n"
              "thread:  loop\n");
}

TEST_F(ParserTest, SamplesAreTicksRelativeToStartAndSentinelPositionIsItsFilePosition) {
    const std::int64_t t0 = kStart + 7 * kMs;
    auto b = stream_start();
    b.u32(word::kReference).i64(t0).u32(1000).u32(2000).u32(3000);
    const auto sentinel_at = static_cast<std::int64_t>(b.bytes().size());
    const auto [parser, loaded] = parse(b.u32(word::kEndOfStream).bytes());
    ASSERT_TRUE(loaded);
    const std::int64_t r = t0 - kStart;
    // The reference is itself a tick, and each sample counts from the reference, not from the
    // sample before it. With r = 7'000'000 the last tick is 7'003'000; adding the words up would
    // give 7'006'000.
    EXPECT_EQ(parser->samples(), (std::vector<std::int64_t>{r, r + 1000, r + 2000, r + 3000}));
    EXPECT_TRUE(parser->ended_cleanly());
    EXPECT_EQ(parser->stream_stop().position, sentinel_at);
    EXPECT_EQ(parser->begin(), r);
    EXPECT_EQ(parser->end(), r + 3000);
}

// One way for a stream to end. `kept_samples` includes the four ticks the test writes before the
// tail, so 4 means that the tail adds none.
struct EndingCase {
    const char* what;
    std::vector<std::uint8_t> tail;  // appended behind reference, 1000, 2000, 3000
    int kept_samples;
    // How the stream ends; it stops at the record behind the last sample kept, or at the end
    // of the data.
    StreamEnd end;
};

class ParserEnding : public ParserTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ParserEnding, KeepsTicksBeforeTheEnd) {
    const auto& c = GetParam();
    auto b = stream_start();
    b.u32(word::kReference).i64(kStart).u32(1000).u32(2000).u32(3000);
    const auto tail_at = static_cast<std::int64_t>(b.bytes().size());
    b.raw(c.tail);
    testing::LogCapture log;
    const auto [parser, loaded] = parse(b.bytes());
    const auto output = log.take();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(parser->samples().size(), static_cast<std::size_t>(c.kept_samples));
    EXPECT_EQ(parser->samples()[3], 3000);
    const StreamStop& stop = parser->stream_stop();
    EXPECT_EQ(stop.end, c.end);
    // Each tick kept from the tail is one 4-byte word. For "second sentinel ignored" five ticks
    // are kept, so the stop is at tail_at + 4, the first of the two sentinels. A cut record stops
    // at its own start, not where its bytes run out.
    EXPECT_EQ(stop.position, tail_at + 4 * (c.kept_samples - 4));
    EXPECT_EQ(parser->ended_cleanly(), c.end == StreamEnd::Sentinel);
    EXPECT_FALSE(stop.error);
    // The case's name selects the expected log output: a new case that stops at an unrecognised
    // command has to begin with "unknown", and other cases must log nothing.
    if (std::string(c.what).starts_with("unknown")) {
        EXPECT_EQ(stop.word, load<std::uint32_t>(c.tail.data()));
        EXPECT_NE(output.find("Something wrong happened: command not recognized! ("), std::string::npos);
    } else {
        EXPECT_EQ(output, "");
    }
}

// Returns a copy, so a case can be filled from a temporary builder that is gone by the time the
// test runs.
std::vector<std::uint8_t> bytes_of(const ByteBuilder& b) { return b.bytes(); }

INSTANTIATE_TEST_SUITE_P(
    Endings, ParserEnding,
    ::testing::Values(
        EndingCase{"sentinel", bytes_of(ByteBuilder().u32(word::kEndOfStream)), 4,
                   StreamEnd::Sentinel},
        EndingCase{"sentinel then footer and junk",
                   bytes_of(ByteBuilder().u32(word::kEndOfStream).text("footer").u32(77)), 4,
                   StreamEnd::Sentinel},
        EndingCase{"second sentinel ignored",
                   bytes_of(ByteBuilder().u32(5).u32(word::kEndOfStream).u32(word::kEndOfStream)),
                   5, StreamEnd::Sentinel},
        EndingCase{"no sentinel", {}, 4, StreamEnd::NoSentinel},
        EndingCase{"no sentinel, stray half word", {0x01, 0x02}, 4, StreamEnd::CutRecord},
        EndingCase{"reference payload cut off",
                   bytes_of(ByteBuilder().u32(word::kReference).u32(0)), 4, StreamEnd::CutRecord},
        EndingCase{"priority payload cut off",
                   bytes_of(ByteBuilder().u32(word::kPriority).raw({1, 2})), 4,
                   StreamEnd::CutRecord},
        EndingCase{"unknown command 0x80000000",
                   bytes_of(ByteBuilder().u32(0x80000000).u32(9).u32(word::kEndOfStream)), 4,
                   StreamEnd::UnknownCommand},
        EndingCase{"unknown command 0x80000020",
                   bytes_of(ByteBuilder().u32(0x80000020).u32(9).u32(word::kEndOfStream)), 4,
                   StreamEnd::UnknownCommand}),
    testing::NameFromWhat());

// Bytes in memory whose reads fail with EIO from `fail_at` on, as a failing disk would.
class FailingIO final : public AbstractIO {
  public:
    FailingIO(std::vector<std::uint8_t> bytes, std::size_t fail_at)
        : AbstractIO(access::Read, access::Read), bytes_(std::move(bytes)), fail_at_(fail_at) {}

    // Hands out bytes up to the failure point, so a read that would cross it comes back short and
    // the next one fails. The parser therefore has to keep what arrived before the error.
    long read(void* buffer, long size) override {
        if (at_ >= fail_at_) {
            errno = EIO;
            return -1;
        }
        const std::size_t n =
            std::min({static_cast<std::size_t>(size), fail_at_ - at_, bytes_.size() - at_});
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<long>(n);
    }
    long write(const void*, long) override { return -1; }
    std::error_code seek(long position) override {
        at_ = static_cast<std::size_t>(position);
        return {};
    }
    // Reports the full length, so the size gives no hint that part of the data cannot be read.
    long size() const override { return static_cast<long>(bytes_.size()); }

  private:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

    std::vector<std::uint8_t> bytes_;
    std::size_t fail_at_;
    std::size_t at_ = 0;
};

// A failed read is not the end of the data: taken for it, the stream would look cut short
// there and a repair would write its sentinel over the unread rest.
TEST_F(ParserTest, AFailedReadIsReportedWithItsCauseNotAsTheEndOfTheData) {
    for (const bool inside_payload : {false, true}) {
        auto b = stream_start();
        b.u32(word::kReference).i64(kStart).u32(1000);
        // With 0 the failure falls on the boundary before the second reference command. With 6 it
        // comes after that command's 4 bytes and 2 of its 8 payload bytes, where the stream could
        // be mistaken for one with a cut record.
        const auto fail_at = b.bytes().size() + (inside_payload ? 6 : 0);
        b.u32(word::kReference).i64(kStart + 5 * kMs).u32(2000).u32(word::kEndOfStream);
        Parser parser(std::make_unique<FailingIO>(b.bytes(), fail_at));
        parser.load_header();
        // Ticks read before the failure still count as loaded, so the return value does not reveal
        // the error; stream_stop does.
        EXPECT_TRUE(parser.load_samples());
        EXPECT_EQ(parser.samples(), (std::vector<std::int64_t>{0, 1000})) << inside_payload;
        EXPECT_EQ(parser.stream_stop().end, StreamEnd::ReadError) << inside_payload;
        EXPECT_EQ(parser.stream_stop().error, std::errc::io_error) << inside_payload;
        EXPECT_FALSE(parser.ended_cleanly());
    }
}

TEST_F(ParserTest, UnknownCommandMessageShowsTheWord) {
    auto b = stream_start();
    b.u32(word::kReference).i64(kStart).u32(0x80000000);
    testing::LogCapture log;
    parse(b.bytes());
    EXPECT_EQ(log.take(), "Something wrong happened: command not recognized! (80000000)\n");
}

// Each payload here holds words that would pass for samples or commands if its size were taken
// wrongly, so one misjudged size shows up as a wrong tick list or a wrong ending. The ticks are
// the reference at 100, the second reference at 200, and the word 10 counted from the latter, 210.
TEST_F(ParserTest, CommandsArePayloadsNotTicksAndBitPrecedenceDecidesTheirSize) {
    auto b = stream_start();
    b.u32(word::kReference).i64(kStart + 100);
    b.u32(word::kThreshold).i64(-1);         // 8-byte payload, no tick
    b.u32(word::kPeriod).i64(0x7FFFFFFF);     // 8 bytes even though it looks like a sample
    b.u32(word::kPriority).u32(0x80000010);  // a payload that looks like a sentinel
    b.u32(0x80000005).i64(kStart + 200);     // bit 2 wins over bit 0: a reference
    b.u32(0x8000000A).u32(0xDEAD);           // bit 1 wins over bit 3: a 4-byte payload
    b.u32(0x80000018).i64(1);                // bit 3: an 8-byte payload
    b.u32(10);
    const auto [parser, loaded] = parse(b.u32(word::kEndOfStream).bytes());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(parser->samples(), (std::vector<std::int64_t>{100, 200, 210}));
    EXPECT_TRUE(parser->ended_cleanly());
}

TEST_F(ParserTest, SampleBeforeAnyReferenceIsRelativeToZero) {
    auto b = stream_start();
    const auto [parser, loaded] = parse(b.u32(1234).u32(word::kEndOfStream).bytes());
    ASSERT_TRUE(loaded);
    // Without a reference the word counts as an absolute time of 1234 ns, and the stream's start
    // is then subtracted as for other ticks, which gives a large negative value.
    EXPECT_EQ(parser->samples(), std::vector<std::int64_t>{1234 - kStart});
}

// Ticks alternate between the start and the end of a cycle. Here 0 and 10 ms are starts, 5 and 17
// ms are ends, which gives one distance between starts (10 ms) and two up times (5 and 7 ms). x is
// the cycle's start in seconds, y a duration in milliseconds; the period of 1 ms in the stream is
// not subtracted from the distance.
TEST_F(ParserTest, GeneratorsGiveJitterAtCycleStartsAndUpTimePerCycle) {
    auto b = stream_start();
    b.u32(word::kReference).i64(kStart).u32(5 * kMs).u32(10 * kMs).u32(17 * kMs);
    auto [parser, loaded] = parse(b.u32(word::kEndOfStream).bytes());
    ASSERT_TRUE(loaded);
    const auto diff = parser->generate_times_diff();
    ASSERT_EQ(diff.size(), 1u);
    EXPECT_DOUBLE_EQ(diff[0].x, 0.01);
    EXPECT_DOUBLE_EQ(diff[0].y, 10.0);
    // The extremes are read after the generator has run; before that they hold the initial values
    // checked in the next test.
    EXPECT_DOUBLE_EQ(parser->diff_min(), 10.0);
    EXPECT_DOUBLE_EQ(parser->diff_max(), 10.0);
    const auto up = parser->generate_times_up();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_DOUBLE_EQ(up[0].x, 0.0);
    EXPECT_DOUBLE_EQ(up[0].y, 5.0);
    EXPECT_DOUBLE_EQ(up[1].x, 0.01);
    EXPECT_DOUBLE_EQ(up[1].y, 7.0);
    EXPECT_DOUBLE_EQ(parser->up_min(), 5.0);
    EXPECT_DOUBLE_EQ(parser->up_max(), 7.0);
}

TEST_F(ParserTest, ShortSeriesLeaveTheInitialExtremes) {
    struct Case {
        int ticks;
        std::size_t diff_points;
        std::size_t up_points;
    };
    // A distance needs two cycle starts and so three ticks, an up time needs a start and an end.
    // The third tick opens a second cycle that never ends, so the up times stay at one.
    for (const Case c : {Case{1, 0, 0}, Case{2, 0, 1}, Case{3, 1, 1}}) {
        auto b = stream_start();
        b.u32(word::kReference).i64(kStart);
        for (int i = 1; i < c.ticks; ++i) {
            b.u32(static_cast<std::uint32_t>(i * kMs));
        }
        auto [parser, loaded] = parse(b.bytes());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(parser->generate_times_diff().size(), c.diff_points) << c.ticks << " ticks";
        EXPECT_EQ(parser->generate_times_up().size(), c.up_points) << c.ticks << " ticks";
        if (c.diff_points == 0) {
            // The initial minimum is the largest 64-bit count of nanoseconds expressed in
            // milliseconds, the initial maximum is -1 ns. A minimum above the maximum thus means
            // that there was no point.
            EXPECT_EQ(parser->diff_min(), 9223372036854.775);
            EXPECT_EQ(parser->diff_max(), -0.000001);
        }
        if (c.up_points == 0) {
            EXPECT_EQ(parser->up_min(), 9223372036854.775);
            EXPECT_EQ(parser->up_max(), -0.000001);
        }
    }
}

TEST_F(ParserTest, NoTickMeansFailure) {
    // The period and priority commands from stream_start are present, but commands alone do not
    // make a stream loadable.
    const auto [parser, loaded] = parse(stream_start().u32(word::kEndOfStream).bytes());
    EXPECT_FALSE(loaded);
    EXPECT_EQ(parser->begin(), -1);
    EXPECT_EQ(parser->end(), -1);
}

TEST_F(ParserTest, VersionOneStreamHasNoFooterOffset) {
    // Same fields up to the thread name, no footer offset: "ab"/"cd" give 48 bytes, offset 48.
    ByteBuilder b;
    b.u16(1).u16(0).u32(0).u64(48).zeros(16).i64(kStart).u16(2).text("ab").u16(2).text("cd");
    // No padding: the 40 fixed bytes and two names of 2 + 2 bytes already end at 48. The term
    // marks where padding would go if the names changed.
    b.zeros(48 - 48);
    b.u16(1).zeros(6);
    b.u32(word::kReference).i64(kStart + 50).u32(7).u32(word::kEndOfStream);
    const auto [parser, loaded] = parse(b.bytes());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(parser->header().major, 1);
    EXPECT_EQ(parser->header().offset, 48u);
    EXPECT_EQ(parser->header().footer_offset, 0);
    EXPECT_EQ(parser->samples(), (std::vector<std::int64_t>{50, 57}));
    EXPECT_TRUE(parser->ended_cleanly());
    // Offset 48, the 8-byte preamble, the 12-byte reference and one 4-byte sample put the sentinel
    // at 72.
    EXPECT_EQ(parser->stream_stop().position, 48 + 8 + 12 + 4);
}

// Commands placed so that the word or its payload crosses the 64 KiB window.
struct StraddleCase {
    const char* what;
    std::size_t command_at;  // byte position in the word stream, a multiple of 4
    std::uint32_t command;
};

class ParserStraddle : public ParserTest, public ::testing::WithParamInterface<StraddleCase> {};

TEST_P(ParserStraddle, PayloadAcrossTheWindowBoundaryIsRead) {
    const auto& c = GetParam();
    auto header = ByteBuilder().raw(build_tick_header(TickTag{}, nanoseconds{kStart}, "", ""));
    // The reference takes three words. For a command at 65532 that leaves 65532 / 4 - 3 = 16380
    // samples to fill the gap.
    const std::size_t words_before = c.command_at / 4 - 3;  // after a 12-byte reference
    ByteBuilder b = header;
    b.u32(word::kReference).i64(kStart);
    for (std::size_t i = 0; i < words_before; ++i) {
        b.u32(1);
    }
    b.u32(c.command);
    if (c.command == word::kPriority) {
        // As a word, -1 has its top bit set, so a payload taken for the next word would be read as
        // a command and not as a sample.
        b.i32(-1);
    } else {
        b.i64(kStart + 5000);
    }
    b.u32(3).u32(word::kEndOfStream);
    const auto [parser, loaded] = parse(b.bytes());
    ASSERT_TRUE(loaded);
    const auto& s = parser->samples();
    const bool is_reference = c.command == word::kReference;
    // The ticks are the first reference, the filler samples, the tested command if it is a
    // reference, and the final sample.
    ASSERT_EQ(s.size(), 1 + words_before + (is_reference ? 1 : 0) + 1);
    // The last word counts from the latest reference: 5000 + 3 behind a second one, plain 3 behind
    // a period or priority command.
    EXPECT_EQ(s.back(), is_reference ? 5003 : 3);
    EXPECT_TRUE(parser->ended_cleanly());
    EXPECT_EQ(parser->stream_stop().position, static_cast<std::int64_t>(b.bytes().size()) - 4);
}

// A command at 65532 fills the last word of the window, so its payload starts in the next one. At
// 65528 an 8-byte payload is split 4 and 4, and at 65524 it ends exactly on the boundary, so the
// sample behind it is the first word of the next window.
INSTANTIATE_TEST_SUITE_P(
    Positions, ParserStraddle,
    ::testing::Values(StraddleCase{"reference payload all beyond", 65532, word::kReference},
                      StraddleCase{"reference payload split", 65528, word::kReference},
                      StraddleCase{"reference payload one word in", 65524, word::kReference},
                      StraddleCase{"period payload split", 65528, word::kPeriod},
                      StraddleCase{"priority payload beyond", 65532, word::kPriority},
                      StraddleCase{"reference in second window", 2 * 65536 - 4, word::kReference}),
    testing::NameFromWhat());

TEST_F(ParserTest, DamagedHeadersDoNotReadPastTheData) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Contains a tick, so the case cut from it fails because of the cut and not for want of
    // samples.
    const auto full = stream_start().u32(word::kReference).i64(kStart).bytes();
    const std::vector<Case> cases = {
        {"empty file", {}},
        {"three bytes", {2, 0, 0}},
        {"cut inside the process name", std::vector<std::uint8_t>(full.begin(), full.begin() + 43)},
        {"name length past the end",
         ByteBuilder().u16(2).u16(0).u32(0).u64(56).zeros(16).i64(0).u16(60000).text("x").bytes()},
        {"offset past the end",
         ByteBuilder().u16(2).u16(0).u32(0).u64(1ULL << 40).zeros(16).i64(0).u16(0).u16(0).i64(0).bytes()},
        // An offset beyond the largest file: the seek fails, and the words behind the header
        // (valid sample words here) must not be read as ticks.
        {"offset no file can reach",
         ByteBuilder().u16(2).u16(0).u32(0).u64(1ULL << 62).zeros(16).i64(0).u16(0).u16(0).i64(0)
             .zeros(8).u32(1).u32(2).u32(3).bytes()},
        {"offset beyond i64", ByteBuilder().u16(2).u16(0).u32(0).u64(~0ULL).zeros(16).i64(0).u16(0)
                                  .u16(0).i64(0).zeros(8).u32(1).u32(2).bytes()},
    };
    for (const auto& c : cases) {
        const auto [parser, loaded] = parse(c.bytes);
        EXPECT_FALSE(loaded) << c.what;
        EXPECT_TRUE(parser->samples().empty()) << c.what;
    }
    // Picks the case by its place in the list, so cases added before it would shift the index. Its
    // 43 bytes hold the 40 fixed ones, the name length and one of three characters: the start time
    // is complete, the name is not.
    const auto [cut, loaded] = parse(cases[2].bytes);
    EXPECT_EQ(cut->header().process, "");  // its bytes did not all arrive
    EXPECT_EQ(cut->header().start, kStart);
}

TEST_F(ParserTest, ReadsBackWhatAProbeWrote) {
    const auto path = dir_.file("probe.tick");
    std::vector<std::int64_t> logged;
    {
        auto file = std::make_unique<File>(path);
        ASSERT_FALSE(file->open(access::Write | access::Truncate));
        Probe probe;
        probe.init("process", "thread", nanoseconds{kStart}, nanoseconds{kMs}, 10, std::move(file));
        std::int64_t t = kStart + 3;
        for (int i = 0; i < 5000; ++i) {
            // A sample word has its top bit clear and so reaches about 2.1 s past its reference.
            // The 3 s steps cannot be stored that way and force a new reference.
            t += (i % 997 == 0) ? 3'000'000'000LL : 250'000 + i;  // reference every few seconds
            probe.log(nanoseconds{t});
            logged.push_back(t - kStart);
            if (i == 2000) {
                // Changes the threshold in the middle of the stream, which must neither add, drop
                // nor shift a tick.
                probe.set_threshold(nanoseconds{kMs});
            }
        }
    }
    // The probe's scope has ended by now. Nothing finishes the stream explicitly, so the clean
    // ending expected below comes from the probe's destruction, and reading must wait for it.
    const auto [parser, loaded] = parse_file(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(parser->samples(), logged);
    EXPECT_TRUE(parser->ended_cleanly());
}

struct TimestampCase {
    const char* what;
    std::int64_t ns;
    const char* text;
};

class FormatIsoTimestamp : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(FormatIsoTimestamp, TruncatesTowardZeroAndFormatsUtc) {
    EXPECT_EQ(format_iso_timestamp(nanoseconds{GetParam().ns}), GetParam().text);
}

// The negative times tell truncation from rounding down: -1 ns stays at the epoch, and a
// nanosecond before -1 s still gives 23:59:59. The smallest value is about -9223372036.85 s, which
// becomes second 44, where rounding down would give 43.
INSTANTIATE_TEST_SUITE_P(
    Times, FormatIsoTimestamp,
    ::testing::Values(TimestampCase{"epoch", 0, "19700101T000000Z"},
                      TimestampCase{"minus one ns", -1, "19700101T000000Z"},
                      TimestampCase{"minus one s and one ns", -1'000'000'001, "19691231T235959Z"},
                      TimestampCase{"quarter second", kStart, "20240131T235959Z"},
                      TimestampCase{"i64 max", INT64_MAX, "22620411T234716Z"},
                      TimestampCase{"i64 min", INT64_MIN, "16770921T001244Z"}),
    testing::NameFromWhat());

}  // namespace
}  // namespace quorl
