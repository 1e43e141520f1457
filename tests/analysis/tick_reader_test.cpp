/*
 * Runs TickReader over streams held in memory and checks what it hands on: the header, ticks and
 * commands in order, where and why the stream stopped, and notes on a broken footer. Streams come
 * from the real probe, or are put together by hand where a case needs an exact byte offset or an
 * older layout. In the tests that decode a stream, read_header comes first and has to succeed
 * before read_stream, which pushes into a Collected sink; read_footer follows. Most stream tests
 * run twice, directly and read ahead on another thread, and expect the same outcome both ways.
 */
#include "analysis/tick_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "recordings.h"
#include "support/byte_builder.h"
#include "support/log_capture.h"

namespace quorl {
namespace {

using namespace quorl::testing;
using std::chrono::nanoseconds;

// Everything a stream delivers, in order: ticks as they are, commands as (kind, value).
struct Collected final : TickSink {
    std::vector<std::int64_t> times;
    // The tick count tells where in the stream a command stood, so a threshold delivered too early
    // or too late differs from the expected pair even if its value is right.
    std::vector<std::pair<std::size_t, std::int64_t>> thresholds;  // (ticks before, value)
    std::vector<std::int64_t> periods;
    std::vector<std::int64_t> priorities;
    std::size_t batches = 0;

    // The reader may split the ticks into batches wherever it likes, but a batch is never empty
    // nor longer than kBatchTicks. The values are copied out during the call, so the sink does not
    // depend on the buffer afterwards.
    void ticks(const std::int64_t* batch, std::size_t count) override {
        EXPECT_GT(count, 0u);
        EXPECT_LE(count, TickReader::kBatchTicks);
        ++batches;
        times.insert(times.end(), batch, batch + count);
    }
    // Reference commands must not arrive here: the reader turns them into ticks. Any kind but the
    // three handled fails the test.
    void command(RecordKind kind, std::int64_t value) override {
        if (kind == RecordKind::Threshold) {
            thresholds.emplace_back(times.size(), value);
        } else if (kind == RecordKind::Period) {
            periods.push_back(value);
        } else if (kind == RecordKind::Priority) {
            priorities.push_back(value);
        } else {
            ADD_FAILURE() << "unexpected command";
        }
    }
};

// The outcome of one whole read. An empty `problem` means the header was accepted; otherwise
// `stop` and `collected` keep their initial values, because the stream was not read.
struct Read {
    std::string problem;
    StreamStop stop;
    Collected collected;
    TickHeader header;
};

// The reader lives only inside this function, so the endpoint over `bytes` is gone before the
// caller can drop them. `max_read` caps what one read returns, which forces records to arrive in
// pieces.
Read read(const std::vector<std::uint8_t>& bytes,
          std::size_t max_read = static_cast<std::size_t>(-1), bool read_ahead = false) {
    Read result;
    TickReader reader(memory(bytes, max_read));
    reader.set_read_ahead(read_ahead);
    result.problem = reader.read_header().message();
    if (result.problem.empty()) {
        result.stop = reader.read_stream(result.collected);
    }
    // Copied out even after a refusal, since the reader ends with this function.
    result.header = reader.header();
    return result;
}

// Ticks a long way apart and close together, forwards and backwards, so that the stream holds
// sample words and reference commands in every order, across the reader's buffer and batches.
std::vector<std::int64_t> mixed_ticks(std::size_t count) {
    // The fixed seed makes every run produce the same ticks, so a failure can be repeated.
    std::mt19937_64 random(11);
    std::vector<std::int64_t> ticks;
    std::int64_t t = kStart + kMs;
    for (std::size_t i = 0; i < count; ++i) {
        const auto pick = random() % 100;
        // Of 100 picks, 2 step forward by up to 5 s, 1 steps back by up to 1 s and 97 move on by
        // less than 1 ms. The cast comes before the minus sign because the generator's values are
        // unsigned, and negating those would wrap round.
        t += pick < 2   ? static_cast<std::int64_t>(random() % (5 * kS))
             : pick < 3 ? -static_cast<std::int64_t>(random() % kS)
                        : static_cast<std::int64_t>(random() % kMs);
        ticks.push_back(t);
    }
    return ticks;
}

// Every read size, from a byte at a time up, read on the caller's thread or ahead on another:
// records straddle each read and each buffer's end.
class ReadSizeTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReadSizeTest, DeliversEveryTickWhateverTheReadSizes) {
    const bool ahead = GetParam();
    const auto ticks = mixed_ticks(150'000);  // over 600 KB: more than two buffers
    const auto bytes = probe_recording(ticks);
    for (const std::size_t max_read :
         {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{4093},
          static_cast<std::size_t>(-1)}) {
        SCOPED_TRACE(max_read);
        // The cut stream has no sentinel and may end inside a reference command, so this case
        // compares only the ticks and leaves the stop unchecked.
        if (max_read == 1) {
            // A byte a time over the whole stream takes long; the first 20000 bytes show it.
            std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 20'000);
            const Read r = read(head, 1, ahead);
            ASSERT_EQ(r.problem, "");
            // Checked first because std::equal takes the length from the first range and would run
            // past the end of `ticks` if too many had been delivered.
            ASSERT_LE(r.collected.times.size(), ticks.size());
            EXPECT_TRUE(
                std::equal(r.collected.times.begin(), r.collected.times.end(), ticks.begin()));
            // An empty result would also pass the comparison above. With 104 bytes up to the end
            // of the first reference and 4 per sample, 20,000 bytes hold at most 4,975 ticks;
            // further references take 12 bytes and lower that somewhat.
            EXPECT_GT(r.collected.times.size(), 4000u);
            continue;
        }
        const Read r = read(bytes, max_read, ahead);
        ASSERT_EQ(r.problem, "");
        EXPECT_EQ(r.stop.end, StreamEnd::Sentinel);
        // The position is that of the sentinel word itself, not the byte after it, hence the 4
        // bytes less.
        EXPECT_EQ(r.stop.position, static_cast<std::int64_t>(bytes.size()) - 4);
        EXPECT_EQ(r.collected.times, ticks);
        // More than one batch shows that the comparison of the times also covers the joins between
        // batches.
        EXPECT_GT(r.collected.batches, 1u);
        EXPECT_EQ(r.collected.periods, std::vector<std::int64_t>{kMs});
        EXPECT_EQ(r.collected.priorities, std::vector<std::int64_t>{7});
    }
}

// The test runs once for each value, false first, and the suffix in its name tells which way of
// reading failed.
INSTANTIATE_TEST_SUITE_P(Reading, ReadSizeTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "ahead" : "direct"; });

TEST(TickReader, HeaderFields) {
    const Read r = read(probe_recording(regular_ticks(1)));
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.header.major, 2);
    EXPECT_EQ(r.header.offset, 64u);
    EXPECT_EQ(r.header.start, kStart);
    EXPECT_EQ(r.header.process, "proc");
    EXPECT_EQ(r.header.thread, "loop");
    // The 64 header bytes are followed by an 8-byte preamble, so the first command word lies at
    // 72.
    EXPECT_EQ(r.header.stream_start(), 72);
}

// Commands reach the sink between the ticks they stand between, read directly or decoded
// ahead on another thread: a few far apart, and runs of them denser than the ticks.
TEST(TickReader, CommandsKeepTheirPlaceAmongTheTicks) {
    const auto ticks = regular_ticks(70'000);
    struct Case {
        const char* name;
        std::vector<std::size_t> before;  // the ticks each threshold command comes before
    };
    // The two empty lists are filled by index below, so the order of these entries matters. Each
    // list must ascend, since the loop that writes the commands only moves forward through it.
    std::vector<Case> cases{{"two", {4097, 5000}}, {"every_seventh_tick", {}}, {"runs", {}}};
    for (std::size_t k = 0; k < ticks.size(); k += 7) {
        cases[1].before.push_back(k);
    }
    // Three runs of 300 commands with no tick between them: before the first tick, before tick
    // 65,536 and before tick 69,999. All 300 of a run must report the same number of ticks before
    // them.
    for (std::size_t k : {std::size_t{0}, std::size_t{65'536}, std::size_t{69'999}}) {
        cases[2].before.insert(cases[2].before.end(), 300, k);
    }
    for (const Case& c : cases) {
        ProbeStream stream("proc", "loop", nanoseconds{kStart}, nanoseconds{0});
        std::vector<std::pair<std::size_t, std::int64_t>> expected;
        std::size_t next = 0;
        for (std::size_t k = 0; k < ticks.size(); ++k) {
            for (; next < c.before.size() && c.before[next] == k; ++next) {
                // Values count up from 1, so a lost, repeated or swapped command shows even within
                // a run, where the tick count is the same throughout.
                const auto value = static_cast<std::int64_t>(expected.size() + 1);
                stream.probe().set_threshold(nanoseconds{value});
                expected.emplace_back(k, value);
            }
            stream.tick(nanoseconds{ticks[k]});
        }
        const auto bytes = stream.finish();
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ahead ? ", read ahead" : ""));
            const Read r = read(bytes, static_cast<std::size_t>(-1), ahead);
            EXPECT_EQ(r.stop.end, StreamEnd::Sentinel);
            EXPECT_EQ(r.collected.times, ticks);
            EXPECT_EQ(r.collected.thresholds, expected);
        }
    }
}

// Progress comes on the caller's thread, also when the reads run on another, in ascending file
// positions up to the end of the data.
TEST(TickReader, ProgressOnTheCallersThread) {
    const auto bytes = probe_recording(regular_ticks(300'000));
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "direct");
        TickReader reader(memory(bytes, static_cast<std::size_t>(-1)));
        reader.set_read_ahead(ahead);
        ASSERT_TRUE(reader.read_header().ok());
        std::vector<std::int64_t> positions;
        bool elsewhere = false;
        const std::thread::id caller = std::this_thread::get_id();
        // The callback only records what it sees and the checks follow after the read. `elsewhere`
        // stays true once a single call has come from another thread.
        reader.set_progress([&](std::int64_t position) {
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            positions.push_back(position);
        });
        Collected collected;
        reader.read_stream(collected);
        EXPECT_FALSE(elsewhere);
        ASSERT_GT(positions.size(), 2u);
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
        // The last report covers the sentinel too, so it equals the file size, 4 bytes beyond the
        // position at which the stream stops.
        EXPECT_EQ(positions.back(), static_cast<std::int64_t>(bytes.size()));
    }
}

// Read ahead, the stream reaches the decoding in blocks of kReadAheadBytes from its start; the
// unread end of one block is carried into the next. A reference command (12 bytes) starting 8
// or 4 bytes before a block's end straddles it; the data or the sentinel may end right at it.
TEST(TickReader, RecordsAcrossTheBlocksReadAhead) {
    const auto prefix = probe_recording({});  // header, period and priority, sentinel
    const std::int64_t stream_start = read(prefix).header.stream_start();
    const auto block = static_cast<std::int64_t>(TickReader::kReadAheadBytes);
    // Offsets count from the stream's start, not the file's. For the cut case `data_size` is the
    // size with the last reference still whole: that command runs from block - 4 to block + 8 and
    // is then cut at block + 4, leaving its word in one block and half its payload in the next.
    struct Case {
        const char* name;
        std::int64_t far_tick_at;  // stream offset of the reference command
        std::int64_t data_size;    // stream bytes before the sentinel (or the end)
        bool sentinel;
        StreamEnd end;
    };
    const Case cases[] = {
        {"reference_8_bytes_before_the_end", block - 8, block + 400, true, StreamEnd::Sentinel},
        {"reference_4_bytes_before_the_end", block - 4, 2 * block + 40, true, StreamEnd::Sentinel},
        {"reference_at_the_start", block, block + 40, true, StreamEnd::Sentinel},
        {"data_ends_at_the_end", block - 400, block, false, StreamEnd::NoSentinel},
        {"sentinel_at_the_start", block - 400, block, true, StreamEnd::Sentinel},
        {"reference_cut_across", block - 400, block + 8, false, StreamEnd::CutRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping the sentinel leaves an open stream that already holds 20 bytes of period and
        // priority, to which ticks can be appended.
        std::vector<std::uint8_t> bytes(prefix.begin(), prefix.end() - 4);
        auto offset = [&] { return static_cast<std::int64_t>(bytes.size()) - stream_start; };
        std::optional<std::int64_t> reference;
        std::vector<std::int64_t> ticks;
        std::int64_t t = kStart + kMs;
        auto tick = [&](std::int64_t time) {
            append_tick(bytes, reference, time);
            ticks.push_back(time);
        };
        // Ticks 1,000 ns apart fit sample words of 4 bytes, so the offset can land exactly on the
        // wanted place. The assertion after the loop catches a block size or prefix for which it
        // would step over.
        while (offset() < c.far_tick_at) {
            tick(t += 1000);
        }
        ASSERT_EQ(offset(), c.far_tick_at);
        tick(t += 5 * kS);  // too far for a sample word
        // A cut case stops 12 bytes short, leaving room for the reference command that is cut
        // afterwards.
        while (offset() < c.data_size - (c.end == StreamEnd::CutRecord ? 12 : 0)) {
            tick(t += 1000);
        }
        if (c.end == StreamEnd::CutRecord) {
            tick(t += 5 * kS);
            bytes.resize(bytes.size() - 4);  // the reference's last 4 bytes are missing
            // A tick whose record is incomplete must not be delivered, so it is not expected
            // either.
            ticks.pop_back();
        }
        ASSERT_EQ(offset(), c.data_size - (c.end == StreamEnd::CutRecord ? 4 : 0));
        if (c.sentinel) {
            const std::uint32_t end_word = word::kEndOfStream;
            const auto* end_bytes = reinterpret_cast<const std::uint8_t*>(&end_word);
            bytes.insert(bytes.end(), end_bytes, end_bytes + sizeof end_word);
        }
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(ahead ? "read ahead" : "direct");
            const Read r = read(bytes, static_cast<std::size_t>(-1), ahead);
            ASSERT_EQ(r.problem, "");
            EXPECT_EQ(r.stop.end, c.end);
            // After a cut the stop names the start of the broken record, 12 bytes before its full
            // end, not the place where the bytes run out.
            EXPECT_EQ(
                r.stop.position,
                stream_start + (c.end == StreamEnd::CutRecord ? c.data_size - 12 : c.data_size));
            EXPECT_EQ(r.collected.times, ticks);
            EXPECT_EQ(r.collected.periods, std::vector<std::int64_t>{kMs});
        }
    }
}

TEST(TickReader, HowStreamsEnd) {
    const auto whole = probe_recording(regular_ticks(2));  // 72 + 20 + 12 + 3 * 4 = 116, sentinel
    ASSERT_EQ(whole.size(), 120u);
    auto cut = [&](std::size_t size) {
        return std::vector<std::uint8_t>(whole.begin(),
                                         whole.begin() + static_cast<std::ptrdiff_t>(size));
    };
    // The first `size` bytes of the good stream followed by `tail`, so that a bad word can stand
    // exactly where a record would begin.
    auto with = [&](std::size_t size, std::vector<std::uint8_t> tail) {
        auto bytes = cut(size);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        StreamEnd end;
        const char* end_name;
        std::int64_t position;
        std::size_t ticks;
    };
    // The period stands at 72, the priority at 84, the reference at 92, samples at 104, 108 and
    // 112, and the sentinel at 116. Cut at 115, the last sample lacks a byte: the stop is 112
    // after 3 ticks. Cut at 100, the reference is incomplete: the stop is 92 with no tick.
    const Case cases[] = {
        {"sentinel", whole, StreamEnd::Sentinel, "sentinel", 116, 4},
        {"footer_behind_the_sentinel", with(120, {1, 0, 0, 0, 7, 0, 0, 0, 0, 0}),
         StreamEnd::Sentinel, "sentinel", 116, 4},
        {"no_sentinel", cut(116), StreamEnd::NoSentinel, "no_sentinel", 116, 4},
        {"no_word_at_all", cut(72), StreamEnd::NoSentinel, "no_sentinel", 72, 0},
        {"cut_in_a_sample_word", cut(115), StreamEnd::CutRecord, "cut_record", 112, 3},
        {"cut_in_a_reference_payload", cut(100), StreamEnd::CutRecord, "cut_record", 92, 0},
        {"cut_in_the_period_payload", cut(80), StreamEnd::CutRecord, "cut_record", 72, 0},
        {"cut_right_after_a_command_word", cut(96), StreamEnd::CutRecord, "cut_record", 92, 0},
        {"unknown_command", with(108, {0x00, 0x00, 0x00, 0x80, 1, 0, 0, 0}),
         StreamEnd::UnknownCommand, "unknown_command", 108, 2},
        {"unknown_command_with_a_high_bit", with(104, {0x20, 0x00, 0x00, 0x80}),
         StreamEnd::UnknownCommand, "unknown_command", 104, 1},
    };
    for (const Case& c : cases) {
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ahead ? ", read ahead" : ""));
            const Read r = read(c.bytes, static_cast<std::size_t>(-1), ahead);
            ASSERT_EQ(r.problem, "");
            EXPECT_EQ(r.stop.end, c.end);
            EXPECT_STREQ(stream_end_name(r.stop.end), c.end_name);
            EXPECT_EQ(r.stop.position, c.position);
            EXPECT_EQ(r.collected.times.size(), c.ticks);
        }
    }
    // The stop keeps the word it could not read, put together with the lowest byte first: 20 00 00
    // 80 gives 0x80000020.
    EXPECT_EQ(read(with(108, {0x20, 0x00, 0x00, 0x80})).stop.word, 0x80000020u);
}

TEST(TickReader, AFailingReadStopsTheStreamWhereItFailed) {
    const auto ticks = regular_ticks(200'000);
    const auto bytes = probe_recording(ticks);
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "direct");
        // Two bytes beyond a word's edge: the stream starts at 72 and its records are multiples of
        // 4 bytes, so the word at 700,000 is only half read when the error comes.
        TickReader reader(std::make_unique<FailingIO>(bytes, 700'002));
        reader.set_read_ahead(ahead);
        ASSERT_TRUE(reader.read_header().ok());
        Collected collected;
        const StreamStop stop = reader.read_stream(collected);
        EXPECT_EQ(stop.end, StreamEnd::ReadError);
        EXPECT_EQ(stop.error, std::error_code(EIO, std::system_category()));
        EXPECT_EQ(stop.position, 700'000);  // the last whole word before the failure
        // Guards the comparison below, which an empty list would pass. At most 174,975 ticks fit
        // before the failure, so the bound shows that what was read before the error is still
        // delivered.
        ASSERT_GT(collected.times.size(), 100'000u);
        EXPECT_TRUE(std::equal(collected.times.begin(), collected.times.end(), ticks.begin()));
    }
}

// A read that fails inside the header or the preamble is the endpoint's failure, told with
// its cause, not a damaged file.
TEST(TickReader, AFailingReadOfTheHeaderKeepsItsCause) {
    const auto bytes = probe_recording(regular_ticks(2));
    // At the version, inside the names, inside the preamble (the header is 64 bytes).
    for (const std::size_t good : {std::size_t{0}, std::size_t{30}, std::size_t{66}}) {
        SCOPED_TRACE(good);
        TickReader reader(std::make_unique<FailingIO>(bytes, good));
        // The error code and the text are checked separately: callers can test the cause, while
        // the message carries the system's wording behind a fixed beginning.
        const Status status = reader.read_header();
        EXPECT_EQ(status.cause(), std::error_code(EIO, std::system_category()));
        EXPECT_EQ(status.message(), std::string("cannot read its header: ") + std::strerror(EIO));
    }
}

TEST(TickReader, RefusesWhatIsNoTickStream) {
    const auto whole = probe_recording(regular_ticks(2));
    // Overwrites only the header length in a good stream, so a refusal can come from that field
    // alone.
    auto header_with_offset = [&](std::uint64_t offset) {
        auto bytes = whole;
        std::memcpy(bytes.data() + header::kOffset, &offset, sizeof offset);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* problem;
    };
    // The offset 56 is a multiple of 8 but smaller than the 64 bytes this header takes; 68 is
    // large enough but no multiple of 8. The last one is 2^64 - 5: adding the 8-byte preamble
    // would wrap round to 3, which looks like a place inside the file.
    const Case cases[] = {
        {"text", std::vector<std::uint8_t>(300, 'a'), "not a tick file: its header length"},
        {"shorter_than_a_header", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 30),
         "not a tick file"},
        {"ends_inside_the_preamble", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 68),
         "not a tick file: it ends inside its header"},
        {"offset_short_of_the_names", header_with_offset(56), "does not fit its names"},
        {"offset_not_on_8_bytes", header_with_offset(68), "does not fit its names"},
        {"offset_beyond_any_file", header_with_offset(~std::uint64_t{0} - 4),
         "does not fit its names"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read(c.bytes);
        // Only a fragment of the message is compared. An accepted file fails here too, because its
        // empty problem text contains no fragment.
        EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
    }
}

// Older files carry no footer offset; their word stream reads the same.
TEST(TickReader, ReadsOlderHeaders) {
    ByteBuilder b;
    // The fixed fields take 40 bytes, the two names with their lengths 3 each, and 2 zeros pad the
    // header to the 48 it declares.
    b.u16(1).u16(0).u32(0).u64(48).zeros(16).i64(kStart).u16(1).text("p").u16(1).text("t").zeros(2);
    ASSERT_EQ(b.bytes().size(), 48u);
    // An 8-byte preamble, then a reference holding the absolute time kStart + 5, then a sample
    // word of 7, which gives the second tick at kStart + 12.
    b.u16(1).zeros(6).u32(word::kReference).i64(kStart + 5).u32(7).u32(word::kEndOfStream);
    const Read r = read(b.bytes());
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.header.major, 1);
    EXPECT_EQ(r.collected.times, (std::vector<std::int64_t>{kStart + 5, kStart + 12}));
    EXPECT_EQ(r.stop.end, StreamEnd::Sentinel);
}

TEST(TickReader, FooterProblemsAreNotedNotPrinted) {
    auto bytes = probe_recording(regular_ticks(1));
    // Taken before the entries are appended, so it is the offset at which they will begin, right
    // behind the sentinel.
    const std::int64_t footer = static_cast<std::int64_t>(bytes.size());
    std::memcpy(bytes.data() + header::footer_offset_position(4, 4), &footer,
                sizeof footer);  // "proc"/"loop"
    // The first entry is complete and carries "abc"; the second breaks off after three bytes. The
    // first must survive the damage, and the note counts entries from 0, so the second is entry 1.
    const std::vector<std::uint8_t> entries{2, 0, 0, 0, 1, 0, 3, 0, 0, 0, 'a', 'b', 'c', 9, 0, 0};
    bytes.insert(bytes.end(), entries.begin(), entries.end());
    TickReader reader(memory(bytes));
    ASSERT_TRUE(reader.read_header().ok());
    Collected collected;
    reader.read_stream(collected);
    std::vector<std::string> notes;
    // Set up before read_footer so that anything it logged would be caught. Inside quorl,
    // `testing` means quorl::testing, which is why gtest's namespace is written with a leading
    // `::`.
    testing::LogCapture log;
    const CurveMetadata metadata =
        reader.read_footer([&](const std::string& line) { notes.push_back(line); });
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(metadata.display_name, "abc");
    EXPECT_EQ(notes, std::vector<std::string>{"[Metadata] Truncated footer at entry 1"});
}

}  // namespace
}  // namespace quorl
