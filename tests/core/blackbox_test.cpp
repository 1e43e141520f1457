#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/blackbox_history.h"
#include "core/byte_order.h"
#include "core/file.h"
#include "core/parser.h"
#include "core/recorder.h"
#include "core/tick_format.h"
#include "support/byte_builder.h"
#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/probe_stream.h"
#include "support/read_back.h"
#include "support/scripted_io.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::ByteBuilder;
using testing::ProbeStream;
using testing::ReadScript;
using testing::ScriptedIO;
using testing::TempDir;

constexpr nanoseconds kStart{1'706'745'599'000'000'000};  // 2024-01-31 23:59:59 UTC
constexpr const char* kStamp = "20240131T235959Z";

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The last `count` of `ticks`.
std::vector<std::int64_t> last_of(const std::vector<std::int64_t>& ticks, std::size_t count) {
    return std::vector<std::int64_t>(ticks.end() - static_cast<long>(std::min(count, ticks.size())),
                                     ticks.end());
}

std::unique_ptr<Parser> parse(const std::string& path) {
    auto file = std::make_unique<File>(path);
    EXPECT_FALSE(file->open(access::Read)) << path;
    auto parser = std::make_unique<Parser>(std::move(file));
    parser->load_header();
    parser->load_samples();
    return parser;
}

class BlackboxTest : public ::testing::Test {
protected:
    void make_recorder(nanoseconds pre, nanoseconds post) {
        recorder_ = std::make_unique<Recorder>(dir_.path().string(), pre, post);
    }
    std::shared_ptr<ReadScript> connect() {
        auto script = std::make_shared<ReadScript>();
        recorder_->add_client(std::make_unique<ScriptedIO>(script));
        return script;
    }
    // Sends `bytes` and runs passes until the recorder has read them all.
    void deliver(ReadScript& peer, const std::vector<std::uint8_t>& bytes) {
        sent_.insert(sent_.end(), bytes.begin(), bytes.end());
        peer.send(bytes);
        while (!peer.reads.empty()) {
            recorder_->process();
        }
        recorder_->process();
    }
    std::string capture(const std::string& suffix) const {
        return dir_.file(std::string(kStamp) + "_ctrl_loop_" + suffix + ".tick");
    }
    std::vector<std::string> files() const { return dir_.file_names(); }
    Recorder::ClientInfo client() const { return recorder_->client(0); }
    // Times of the ticks that the delivered stream sent as reference commands, in ns since
    // its start.
    std::vector<std::int64_t> reference_ticks() const {
        std::vector<std::int64_t> times;
        std::size_t at =
            load<std::uint64_t>(sent_.data() + header::kOffset) + header::kPreambleSize;
        while (sent_.size() - at >= sizeof(std::uint32_t)) {
            const Record record = decode_record(sent_.data() + at, sent_.size() - at);
            if (record.size == 0) {
                break;
            }
            if (record.kind == RecordKind::Reference) {
                times.push_back(record.value - kStart.count());
            }
            at += record.size;
        }
        return times;
    }

    TempDir dir_;
    std::vector<std::uint8_t> sent_;  // what `deliver` sent, to every peer
    std::unique_ptr<Recorder> recorder_ = std::make_unique<Recorder>(dir_.path().string(), seconds{2}, seconds{2});
};

TEST_F(BlackboxTest, OverrunTriggersACaptureOfTheWholeCycle) {
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
    for (int ms : {0, 1, 10, 11, 14, 15}) {
        probe.tick(kStart + milliseconds{ms});
    }
    auto peer = connect();
    testing::LogCapture log;
    deliver(*peer, probe.finish());
    const auto output = log.take();
    EXPECT_EQ(output,
              "[Recorder] Header parsed: ctrl_loop\n"
              "[Recorder] Blackbox mode: ctrl_loop (threshold: 5000000 ns)\n"
              "[Recorder] Blackbox trigger 10000000ns @ 0s! Writing " + capture("0s") + "\n"
              "[Recorder] Blackbox recording complete (ctrl_loop)\n");
    EXPECT_EQ(recorder_->client_count(), 0u);

    // Rebuilt header with the trigger second in the thread name, no threshold command, the
    // history and live stream as sent, one sentinel.
    const auto expected = ByteBuilder()
                              .raw(build_tick_header(TickTag{}, kStart, "ctrl", "loop@0s"))
                              .u32(word::kPeriod).i64(1'000'000)
                              .u32(word::kPriority).i32(7)
                              .u32(word::kReference).i64(kStart.count())
                              .u32(1'000'000).u32(10'000'000).u32(11'000'000)
                              .u32(14'000'000).u32(15'000'000)
                              .u32(word::kEndOfStream)
                              .bytes();
    EXPECT_EQ(testing::read_bytes(capture("0s")), expected);
}

TEST_F(BlackboxTest, IntervalEqualToTheThresholdDoesNotTrigger) {
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
    for (int ms : {0, 1, 5, 6, 10, 11}) {
        probe.tick(kStart + milliseconds{ms});
    }
    auto peer = connect();
    deliver(*peer, probe.take());
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(client().state, Recorder::ClientState::blackbox_armed);
    // All six ticks stay in the history: a later overrun's capture holds them.
    probe.tick(kStart + milliseconds{20});
    probe.tick(kStart + milliseconds{21});
    testing::LogCapture quiet;
    deliver(*peer, probe.take());
    EXPECT_EQ(testing::read_back(capture("0s")).ticks, probe.logged());
}

TEST_F(BlackboxTest, CaptureStopsAtTheFirstClosingTickAfterThePostWindow) {
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
    for (int ms : {0, 1, 10, 11}) {  // trigger at 11 ms: the capture runs to 2.011 s
        probe.tick(kStart + milliseconds{ms});
    }
    auto peer = connect();
    deliver(*peer, probe.take());
    ASSERT_EQ(client().state, Recorder::ClientState::blackbox_capturing);

    // 4 ms cycles of 0.5 ms: no overrun. The cycle opening at 2010 ms closes before the end.
    const nanoseconds half{500'000};
    for (std::int64_t at = 14; at <= 2010; at += 4) {
        probe.tick(kStart + milliseconds{at});
        probe.tick(kStart + milliseconds{at} + half);
    }
    probe.tick(kStart + milliseconds{2014});  // opening past the end: the capture goes on
    deliver(*peer, probe.take());
    EXPECT_EQ(client().state, Recorder::ClientState::blackbox_capturing);

    testing::LogCapture log;
    probe.tick(kStart + milliseconds{2014} + half);  // closing past the end: stops
    probe.tick(kStart + milliseconds{2018});         // history again
    probe.tick(kStart + milliseconds{2018} + half);
    deliver(*peer, probe.take());
    EXPECT_EQ(log.take(), "[Recorder] Blackbox recording complete (ctrl_loop)\n");
    EXPECT_EQ(client().state, Recorder::ClientState::blackbox_armed);
    EXPECT_TRUE(client().output_path.empty());

    // The post window ends 2 s after the trigger at 11 ms: the cycle that closes at 2010.5 ms
    // is still captured, the one that closes at 2014.5 ms is the last.
    const auto parser = parse(capture("0s"));
    EXPECT_EQ(parser->samples().back(), (milliseconds{2014} + half).count());
    EXPECT_EQ(parser->samples().size(), 4u + 2u * 500u + 2u);
    EXPECT_TRUE(parser->ended_cleanly());

    // The history starts again with the capture's last cycle, from whose start the next
    // overrun may be measured: the next capture holds it, the cycle after it and its own.
    probe.tick(kStart + milliseconds{2030});
    probe.tick(kStart + milliseconds{2030} + half);
    deliver(*peer, probe.take());
    EXPECT_EQ(testing::read_back(capture("2s")).ticks, last_of(probe.logged(), 6));
}

TEST_F(BlackboxTest, OverrunDuringACaptureExtendsIt) {
    make_recorder(seconds{2}, seconds{120});
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{150});
    auto peer = connect();
    testing::LogCapture log;
    // 100 ms cycles for 200 s; overruns (300 ms) at 10 s and 11 s.
    for (std::int64_t at = 0; at < 200'000; at += 100) {
        std::int64_t start = at;
        if (at == 10'000 || at == 11'000) {
            start += 200;
        }
        probe.tick(kStart + milliseconds{start});
        probe.tick(kStart + milliseconds{start + 1});
        if (at % 5000 == 0) {
            deliver(*peer, probe.take());
        }
    }
    deliver(*peer, probe.finish());
    const auto output = log.take();
    EXPECT_EQ(count_of(output, "Blackbox trigger"), 1u) << output;
    EXPECT_EQ(count_of(output, "Blackbox recording complete"), 1u) << output;
    EXPECT_NE(output.find("Blackbox trigger 300000000ns @ 10s! Writing " + capture("10s")), std::string::npos);

    // The second overrun's cycle closes at 11.201 s; the capture ends at the first closing tick
    // at or after 131.201 s.
    const auto parser = parse(capture("10s"));
    EXPECT_EQ(parser->header().thread, "loop@10s");
    EXPECT_EQ(parser->samples().back(), nanoseconds{milliseconds{131'201}}.count());
    // The history reaches back at most 2 s before the overrun, give or take a chunk (the
    // probe's references, at most 2.147 s apart, start new chunks).
    EXPECT_GE(parser->samples().front(), nanoseconds{milliseconds{10'200 - 2000 - 2148}}.count());
    EXPECT_LT(parser->samples().front(), nanoseconds{milliseconds{10'200 - 1000}}.count());
}

TEST_F(BlackboxTest, ThresholdZeroWhileArmedDisablesTriggers) {
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
    probe.tick(kStart);
    probe.tick(kStart + milliseconds{1});
    probe.probe().set_threshold(nanoseconds{0});
    probe.tick(kStart + milliseconds{50});
    probe.tick(kStart + milliseconds{51});
    auto peer = connect();
    deliver(*peer, probe.take());
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(client().state, Recorder::ClientState::blackbox_armed);
    EXPECT_EQ(client().threshold.count(), 0);
    // The history is kept: once a threshold is set again, an overrun's capture holds it.
    probe.probe().set_threshold(milliseconds{5});
    probe.tick(kStart + milliseconds{100});
    probe.tick(kStart + milliseconds{101});
    testing::LogCapture quiet;
    deliver(*peer, probe.take());
    EXPECT_EQ(testing::read_back(capture("0s")).ticks, probe.logged());
}

TEST_F(BlackboxTest, CaptureBeginsWithItsFirstCycleStartAsAReference) {
    // 10 ms cycles, one pass per 100 ms: the chunk holding the first reference leaves the
    // 2 s history before the probe's next reference (2.147 s after the first), so the
    // capture's first tick is a sample word in the stream.
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{20});
    auto peer = connect();
    std::int64_t at = 0;
    for (; at < 2200; at += 10) {
        probe.tick(kStart + milliseconds{at});
        probe.tick(kStart + milliseconds{at + 1});
        if (at % 100 == 90) {
            deliver(*peer, probe.take());
        }
    }
    probe.tick(kStart + milliseconds{at + 20});  // overrun: 30 ms
    probe.tick(kStart + milliseconds{at + 21});  // the trigger
    probe.tick(kStart + milliseconds{at + 30});  // the live stream, encoded on the probe's reference
    probe.tick(kStart + milliseconds{at + 31});
    deliver(*peer, probe.take());

    const auto read = testing::read_back(capture("2s"));
    ASSERT_GE(read.ticks.size(), 4u);
    const auto references = reference_ticks();
    ASSERT_EQ(std::count(references.begin(), references.end(), read.ticks.front()), 0)
        << "the history the capture begins with starts at one of the stream's references";
    const auto first = std::find(probe.logged().begin(), probe.logged().end(), read.ticks.front());
    ASSERT_NE(first, probe.logged().end());
    EXPECT_EQ((first - probe.logged().begin()) % 2, 0);
    EXPECT_EQ(read.ticks, std::vector<std::int64_t>(first, probe.logged().end()));
    // The first record behind period and priority is a reference at that tick's own time.
    const auto bytes = testing::read_bytes(capture("2s"));
    const auto header_length = build_tick_header(TickTag{}, kStart, "ctrl", "loop@2s").size();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(header_length) + 20,
                                        bytes.begin() + static_cast<long>(header_length) + 32),
              ByteBuilder().u32(word::kReference).i64(kStart.count() + read.ticks.front()).bytes());
}

TEST_F(BlackboxTest, HistoryIsBoundedByThePreDuration) {
    ProbeStream probe("ctrl", "loop", kStart, seconds{10});
    auto peer = connect();
    for (std::int64_t at = 0; at < 20'000; at += 10) {
        probe.tick(kStart + milliseconds{at});
        probe.tick(kStart + milliseconds{at + 1});
        if (at % 200 == 190) {
            deliver(*peer, probe.take());
        }
    }
    const std::int64_t last_start = nanoseconds{milliseconds{19'990}}.count();
    // A stall of more than the threshold: the capture shows the history as it was.
    probe.tick(kStart + milliseconds{30'000});
    probe.tick(kStart + milliseconds{30'001});
    testing::LogCapture quiet;
    deliver(*peer, probe.take());

    const auto read = testing::read_back(capture("30s"));
    ASSERT_GE(read.ticks.size(), 2u);
    EXPECT_EQ(read.ticks, last_of(probe.logged(), read.ticks.size()));
    // Eviction works by whole chunks: at most one chunk (200 ms here) older than the bound.
    EXPECT_GE(read.ticks.front(), last_start - nanoseconds{seconds{2} + milliseconds{200}}.count());
    const std::size_t history = read.ticks.size() - 2;
    EXPECT_LE(history, 2u * 230u);
    EXPECT_EQ(history % 2, 0u);
}

TEST_F(BlackboxTest, HistoryOfTicksThatNeverAdvanceIsBoundedInBytes) {
    recorder_->set_ring_byte_limit(64 * 1024);
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
    auto peer = connect();
    for (int pass = 0; pass < 100; ++pass) {
        for (int i = 0; i < 500; ++i) {
            probe.tick(kStart);  // the same instant, forever
        }
        deliver(*peer, probe.take());
    }
    // An overrun: the capture shows the history as it was.
    probe.tick(kStart + milliseconds{10});
    probe.tick(kStart + milliseconds{11});
    testing::LogCapture quiet;
    deliver(*peer, probe.take());

    // Past the limit only the newest chunk (one pass, 2000 bytes) stays on top of it.
    const auto read = testing::read_back(capture("0s"));
    ASSERT_GE(read.ticks.size(), 2u);
    const std::size_t history = read.ticks.size() - 2;
    EXPECT_LE(history * sizeof(std::uint32_t), 64u * 1024u + 4096u + sizeof(RingChunk));
    EXPECT_EQ(history % 2, 0u);
    EXPECT_EQ(read.ticks, last_of(probe.logged(), read.ticks.size()));
}

// A peer can make the history hold many small chunks (a reference command starts one, commands
// alone make one): the limit counts what they cost in memory, and commands alone never pile
// up as chunks of their own.
TEST_F(BlackboxTest, HistoryOfManySmallRecordsIsBoundedByWhatItCosts) {
    struct Case {
        const char* what;
        std::uint32_t word;
    };
    for (const Case c : {Case{"reference commands at one instant", word::kReference},
                         Case{"period commands only", word::kPeriod}}) {
        SCOPED_TRACE(c.what);
        make_recorder(seconds{2}, seconds{2});
        recorder_->set_ring_byte_limit(256 * 1024);
        ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
        probe.tick(kStart);  // one tick, so that the history has a first chunk
        auto peer = connect();
        deliver(*peer, probe.take());
        ByteBuilder records;
        for (int i = 0; i < 170; ++i) {  // 2040 bytes: one pass each
            records.u32(c.word).i64(kStart.count());
        }
        for (int pass = 0; pass < 2000; ++pass) {
            deliver(*peer, records.bytes());
        }
        // An overrun: the capture shows the history as it was. The next tick closes a cycle
        // after an odd number of references.
        for (const int ms : {10, 20, 21}) {
            probe.tick(kStart + milliseconds{ms});
        }
        testing::LogCapture quiet;
        deliver(*peer, probe.take());
        const auto capture_path = capture("0s");
        ASSERT_TRUE(std::filesystem::exists(capture_path));
        const auto header_bytes = build_tick_header(TickTag{}, kStart, "ctrl", "loop@0s").size();
        EXPECT_LE(std::filesystem::file_size(capture_path), header_bytes + 256u * 1024u + 8192u);
    }
}

// Commands alone carry no time: they join the chunk before them, within the byte limit, so
// that they never pile up as chunks of their own that eviction must walk past.
TEST(BlackboxHistoryTest, CommandsAloneJoinTheChunkBeforeThem) {
    BlackboxHistory history;
    RingChunk first;
    first.count = 1;
    first.bytes = ByteBuilder().u32(0).bytes();
    history.add(std::move(first), 4096);
    for (int i = 0; i < 1000; ++i) {
        RingChunk commands;
        commands.bytes = ByteBuilder().u32(word::kPeriod).i64(1'000'000).bytes();
        history.add(std::move(commands), 4096);
    }
    EXPECT_EQ(history.chunks().size(), 1u);
    EXPECT_EQ(history.ticks(), 1);
    EXPECT_EQ(history.bytes(), history.chunks().front().cost());
    // Commands joined it until the limit; those past it are left out.
    EXPECT_GT(history.chunks().front().bytes.size(), 4u + 12u);
    EXPECT_LE(history.chunks().front().bytes.size(), 4096u - sizeof(RingChunk));
}

TEST_F(BlackboxTest, TriggerBeforeTheStartTimeNamesNegativeSeconds) {
    ProbeStream probe("ctrl", "loop", kStart, seconds{1});
    for (std::int64_t ms : {-3000, -2990, -1510, -1500}) {
        probe.tick(kStart + milliseconds{ms});
    }
    auto peer = connect();
    testing::LogCapture log;
    deliver(*peer, probe.take());
    const auto output = log.take();
    EXPECT_NE(output.find("Blackbox trigger 1490000000ns @ -1s! Writing " + capture("-1s")), std::string::npos)
        << output;
    EXPECT_EQ(parse(capture("-1s"))->header().thread, "loop@-1s");
}

TEST_F(BlackboxTest, DisconnectDuringACaptureEndsItWithOneSentinel) {
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
    for (int ms : {0, 1, 10, 11, 20}) {
        probe.tick(kStart + milliseconds{ms});
    }
    auto peer = connect();
    deliver(*peer, probe.take());
    peer->closed = true;
    testing::LogCapture log;
    recorder_->process();
    EXPECT_EQ(log.take(),
              "[Recorder] Client disconnected (ctrl_loop)\n"
              "[Recorder] Blackbox recording complete (ctrl_loop)\n");
    const auto bytes = testing::read_bytes(capture("0s"));
    const auto tail = ByteBuilder().u32(20'000'000).u32(word::kEndOfStream).bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 8, bytes.end()), tail);
    EXPECT_EQ(parse(capture("0s"))->samples().size(), 5u);
}

TEST_F(BlackboxTest, CaptureOfTheSameNameDoesNotOverwriteAnEarlierOne) {
    // A script that opens a second probe for the same task reuses names and start time.
    auto first = connect();
    auto second = connect();
    testing::LogCapture log;
    for (const auto& peer : {first, second}) {
        ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
        for (int ms : {0, 1, 10, 11, 14, 15}) {
            probe.tick(kStart + milliseconds{ms});
        }
        deliver(*peer, probe.finish());
    }
    const auto output = log.take();
    EXPECT_EQ(count_of(output, "Blackbox trigger"), 2u) << output;
    EXPECT_NE(output.find(capture("0s") + " already exists, recording to " + capture("0s_2") + " instead\n"
                          "[Recorder] Blackbox trigger 10000000ns @ 0s! Writing " + capture("0s_2") + "\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(files(), (std::vector<std::string>{std::string(kStamp) + "_ctrl_loop_0s.tick",
                                                 std::string(kStamp) + "_ctrl_loop_0s_2.tick"}));
    EXPECT_EQ(testing::read_bytes(capture("0s")), testing::read_bytes(capture("0s_2")));
}

struct EvictCase {
    const char* what;
    std::int64_t previous_start_ms;  // the history reaches back 2 s from it
    std::vector<std::pair<std::uint32_t, std::int64_t>> chunks;  // ticks and first tick (ms), front first
    std::size_t byte_limit;
    std::size_t chunks_left;
};

class EvictRing : public ::testing::TestWithParam<EvictCase> {};

// A chunk goes only when all of it is older than the history: the next chunk with ticks
// begins at or before the bound, so the promised history is never cut short.
TEST_P(EvictRing, KeepsTheChunkThatReachesBackToTheBound) {
    const auto& c = GetParam();
    BlackboxHistory history;
    for (const auto& [count, first_ms] : c.chunks) {
        RingChunk chunk;
        chunk.count = count;
        chunk.first_time = count == 0 ? 0 : nanoseconds{milliseconds{first_ms}}.count();
        chunk.bytes.resize(count == 0 ? 8 : 4 * count);  // a priority command, or sample words
        history.add(std::move(chunk), c.byte_limit);
    }
    ASSERT_EQ(history.chunks().size(), c.chunks.size());
    // The recorder's bound: `pre_duration` (2 s) before the previous cycle start.
    history.evict(nanoseconds{milliseconds{c.previous_start_ms - 2000}}.count(), c.byte_limit);
    EXPECT_EQ(history.chunks().size(), c.chunks_left);
    std::int32_t ticks = 0;
    std::size_t bytes = 0;
    for (const auto& chunk : history.chunks()) {
        ticks += static_cast<std::int32_t>(chunk.count);
        bytes += chunk.cost();
    }
    EXPECT_EQ(history.ticks(), ticks);
    EXPECT_EQ(history.bytes(), bytes);
    // What stays is the newest part of what was there.
    for (std::size_t i = 0; i < history.chunks().size(); ++i) {
        EXPECT_EQ(history.chunks()[i].count, c.chunks[c.chunks.size() - c.chunks_left + i].first);
    }
}

constexpr std::size_t kNoByteLimit = Recorder::kDefaultRingByteLimit;

INSTANTIATE_TEST_SUITE_P(
    Age, EvictRing,
    ::testing::Values(
        EvictCase{"a chunk wholly before the bound goes", 100'000, {{4, 1}, {3, 1}, {2, 99'000}}, kNoByteLimit, 2},
        EvictCase{"the last chunk stays however old", 100'000, {{7, 1}}, kNoByteLimit, 1},
        EvictCase{"a chunk reaching past the bound stays", 100'000, {{1, 1}, {2, 99'000}, {3, 99'500}},
                  kNoByteLimit, 3},
        EvictCase{"a chunk beginning at the bound ends the eviction", 100'000,
                  {{3, 1}, {2, 97'999}, {4, 98'000}, {1, 99'000}}, kNoByteLimit, 2},
        // The overrun found at the latest start is measured from the start before it.
        EvictCase{"the bound lies before the previous cycle start", 97'000, {{2, 94'000}, {2, 96'000}, {2, 99'000}},
                  kNoByteLimit, 3},
        // Ticks before the header's start: a chunk of period and priority commands (first time
        // 0) must not hold back older chunks behind it.
        EvictCase{"a chunk without ticks goes", -5'000, {{0, 0}, {2, -8'000}, {2, -7'500}, {2, -6'000}},
                  kNoByteLimit, 2},
        EvictCase{"past the byte limit the newest chunk stays", 100'000, {{3, 99'000}, {3, 99'100}, {3, 99'200}},
                  10, 1}),
    testing::NameFromWhat());

// The start of a capture's history, byte for byte, from a history built by hand. R0 and R1 are
// absolute references; chunk times are those of the chunks' first ticks.
constexpr std::int64_t kR0 = kStart.count() + 1'000'000'000;
constexpr std::int64_t kR1 = kStart.count() + 3'200'000'000;

RingChunk ring_chunk(std::int64_t reference, std::uint32_t count, std::int32_t first_phase,
                     const ByteBuilder& bytes) {
    RingChunk chunk;
    chunk.reference = reference;
    chunk.count = count;
    chunk.first_phase = first_phase;
    chunk.first_time = count == 0 ? 0 : reference - kStart.count();
    chunk.bytes = bytes.bytes();
    return chunk;
}

struct TriggerCase {
    std::string what;
    std::vector<RingChunk> ring;
    std::vector<std::uint8_t> history;  // what the capture holds after period and priority
};

class TriggerOnRing : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerOnRing, HistoryBeginsWithARealCycleStart) {
    const auto& c = GetParam();
    BlackboxHistory history;
    for (auto chunk : c.ring) {
        history.add(std::move(chunk), Recorder::kDefaultRingByteLimit);
    }
    ASSERT_EQ(history.chunks().size(), c.ring.size());
    std::vector<std::uint8_t> written;
    std::optional<std::int64_t> reference = kR1;  // the stream's, which the capture lacks
    history.append_from_first_cycle_start(written, reference);
    EXPECT_EQ(written, c.history);
}

ByteBuilder reference(std::int64_t time) { return ByteBuilder().u32(word::kReference).i64(time); }

INSTANTIATE_TEST_SUITE_P(
    Chunks, TriggerOnRing,
    ::testing::Values(
        TriggerCase{"a cycle start at a reference is written as it is",
                    {ring_chunk(kR0, 3, 0, reference(kR0).u32(1).u32(9))},
                    reference(kR0).u32(1).u32(9).bytes()},
        // The sample words behind it count from the new reference up to the stream's next
        // reference command, in later chunks too.
        TriggerCase{"a cycle start at a sample word becomes a reference at its time",
                    {ring_chunk(kR0, 2, 0, ByteBuilder().u32(5).u32(6)),
                     ring_chunk(kR0, 2, 0, ByteBuilder().u32(15).u32(16))},
                    reference(kR0 + 5).u32(1).u32(10).u32(11).bytes()},
        TriggerCase{"the stream's next reference brings the encodings together again",
                    {ring_chunk(kR0, 2, 0, ByteBuilder().u32(5).u32(6)),
                     ring_chunk(kR1, 2, 0, reference(kR1).u32(7))},
                    reference(kR0 + 5).u32(1).raw(reference(kR1).bytes()).u32(7).bytes()},
        TriggerCase{"a tick before the new reference gets a reference of its own",
                    {ring_chunk(kR0, 4, 0, ByteBuilder().u32(100).u32(50).u32(60).u32(70)),
                     ring_chunk(kR0, 2, 0, ByteBuilder().u32(80).u32(90))},
                    reference(kR0 + 100).raw(reference(kR0 + 50).bytes()).u32(10).u32(20).u32(30).u32(40).bytes()},
        // The oldest chunk begins with the end of a cycle whose start is gone: that tick and the
        // commands before it are left out.
        TriggerCase{"a cycle end at a sample word is left out",
                    {ring_chunk(kR0, 3, 1, ByteBuilder().u32(word::kPriority).i32(7).u32(1).u32(10).u32(11)),
                     ring_chunk(kR0, 2, 0, ByteBuilder().u32(20).u32(21))},
                    reference(kR0 + 10).u32(1).u32(10).u32(11).bytes()},
        TriggerCase{"a cycle end at a reference is left out",
                    {ring_chunk(kR1, 3, 1, reference(kR1).u32(10).u32(11))},
                    reference(kR1 + 10).u32(1).bytes()},
        TriggerCase{"commands behind the first cycle start are kept",
                    {ring_chunk(kR0, 1, 1, ByteBuilder().u32(1)),
                     ring_chunk(kR0, 2, 0, ByteBuilder().u32(10).u32(word::kPeriod).i64(2'000'000).u32(11))},
                    reference(kR0 + 10).u32(word::kPeriod).i64(2'000'000).u32(1).bytes()},
        TriggerCase{"commands without ticks in front are left out",
                    {ring_chunk(kR0, 0, 0, ByteBuilder().u32(word::kPriority).i32(7)),
                     ring_chunk(kR0, 2, 0, ByteBuilder().u32(10).u32(11))},
                    reference(kR0 + 10).u32(1).bytes()},
        // The live stream's first tick then becomes the capture's first reference.
        TriggerCase{"an empty ring writes no history", {}, {}}),
    testing::NameFromWhat());

// Captures through the real decoding: a probe at 10 ms cycles (start, end 1 ms later) whose
// stream reaches the recorder one pass every `pass_ms`, the passes ending right after a
// cycle's end or right after its start; the cycle at `overrun_ms` starts `late_ms` late
// (threshold 15 ms). The capture must hold exactly a run of the logged ticks from a cycle
// start on: the cycle whose start-to-start time fired it (both starts) and the whole
// pre-trigger time before it, less at most the one cycle lost where the oldest chunk begins
// with a cycle's end.
struct HistoryCase {
    std::string what;
    std::int64_t pass_ms;
    bool passes_split_cycles;
    std::int64_t overrun_ms;
    std::int64_t late_ms;
};

class CaptureHistory : public BlackboxTest, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(CaptureHistory, HoldsOnlyLoggedCyclesTheTriggerCycleAndThePreTriggerTime) {
    const auto& c = GetParam();
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{15});
    auto peer = connect();
    std::int64_t overrun_start = 0;
    for (std::int64_t at = 0, late = 0; at <= c.overrun_ms + 100; at += 10) {
        if (at == c.overrun_ms) {
            late = c.late_ms;
            overrun_start = at + late;
        }
        probe.tick(kStart + milliseconds{at + late});
        if (c.passes_split_cycles && at % c.pass_ms == 0) {
            deliver(*peer, probe.take());
        }
        probe.tick(kStart + milliseconds{at + late + 1});
        if (!c.passes_split_cycles && at % c.pass_ms == c.pass_ms - 10) {
            deliver(*peer, probe.take());
        }
    }
    deliver(*peer, probe.take());

    const auto& logged = probe.logged();
    const auto read = testing::read_back(capture(std::to_string((overrun_start + 1) / 1000) + "s"));
    ASSERT_GE(read.ticks.size(), 4u);
    const auto first = std::find(logged.begin(), logged.end(), read.ticks.front());
    ASSERT_NE(first, logged.end()) << "the capture begins with a tick the task never logged";
    const auto index = static_cast<std::size_t>(first - logged.begin());
    EXPECT_EQ(index % 2, 0u) << "the capture begins with a cycle's end";
    ASSERT_LE(index + read.ticks.size(), logged.size());
    EXPECT_EQ(read.ticks, std::vector<std::int64_t>(first, first + static_cast<long>(read.ticks.size())));

    const auto late = std::find(logged.begin(), logged.end(), nanoseconds{milliseconds{overrun_start}}.count());
    ASSERT_NE(late, logged.end());
    const auto previous_start = static_cast<std::size_t>(late - logged.begin()) - 2;
    EXPECT_LE(index, previous_start) << "the cycle whose start-to-start time fired the trigger is missing";
    const std::int64_t history = logged[previous_start] - read.ticks.front();
    EXPECT_GE(history, nanoseconds{milliseconds{2000 - 10}}.count());
    // Eviction runs at the end of a pass, the trigger within one: up to two passes more.
    EXPECT_LE(history, nanoseconds{milliseconds{2000 + 2 * c.pass_ms + 10}}.count());
}

INSTANTIATE_TEST_SUITE_P(
    Ring, CaptureHistory,
    ::testing::Values(
        // The last reference (at 2.15 s) lies inside the history: the capture begins before it.
        HistoryCase{"reference inside the history", 50, false, 2900, 20},
        HistoryCase{"reference far back", 50, false, 2100, 20},
        // Every chunk but the one a reference opens begins with a cycle's end.
        HistoryCase{"every chunk starts mid-cycle", 50, true, 2900, 20},
        HistoryCase{"one pass per cycle, mid-cycle", 10, true, 3500, 20},
        HistoryCase{"a pass per 200 ms", 200, false, 3300, 20},
        // A stall longer than the history: the late start comes as a reference command.
        HistoryCase{"a stall longer than the history", 50, false, 3300, 5000},
        HistoryCase{"a stall longer than the history, mid-cycle passes", 10, true, 2500, 5000}),
    testing::NameFromWhat());

// A capture that ends right before an overrun: the next capture still holds the cycle whose
// start the overrun is measured from, though the first capture holds it already.
TEST_F(BlackboxTest, OverrunRightAfterACaptureKeepsItsTriggerCycle) {
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{15});
    auto peer = connect();
    std::int64_t at = 0;
    const auto cycle = [&](std::int64_t start) {
        probe.tick(kStart + milliseconds{start});
        probe.tick(kStart + milliseconds{start + 1});
        deliver(*peer, probe.take());
    };
    for (; at < 500; at += 10) {
        cycle(at);
    }
    cycle(at + 20);  // overrun: the capture runs to the first end at or after 2.521 s
    at += 30;
    while (client().state == Recorder::ClientState::blackbox_capturing) {
        cycle(at);
        at += 10;
    }
    const std::int64_t stopped_at = at - 10;
    cycle(at + 20);  // the very next cycle overruns
    cycle(at + 30);

    const auto second = testing::read_back(capture("2s"));
    ASSERT_GE(second.ticks.size(), 4u);
    EXPECT_EQ(second.ticks[0], nanoseconds{milliseconds{stopped_at}}.count());
    EXPECT_EQ(second.ticks[1], nanoseconds{milliseconds{stopped_at + 1}}.count());
    EXPECT_EQ(second.ticks[2], nanoseconds{milliseconds{at + 20}}.count());
    const auto first = testing::read_back(capture("0s"));
    ASSERT_GE(first.ticks.size(), 2u);
    EXPECT_EQ(first.ticks.back(), second.ticks[1]);
}

// The recorder reads command words as the parser reads a file: 0x8000000A carries 4 bytes,
// 0x8000000C is a reference (a tick), 0x80000011 a period.
TEST_F(BlackboxTest, ReadsEveryCommandWordAsTheParserDoes) {
    const auto ms = [](std::int64_t n) { return static_cast<std::uint32_t>(n * 1'000'000); };
    const auto stream = ByteBuilder()
                            .raw(build_tick_header(TickTag{}, kStart, "ctrl", "loop"))
                            .u32(word::kPeriod).i64(1'000'000)
                            .u32(word::kPriority).i32(7)
                            .u32(word::kThreshold).i64(5'000'000)
                            .u32(word::kReference).i64(kStart.count())
                            .u32(ms(1))
                            .u32(0x8000000A).i32(3)
                            .u32(ms(10))  // 10 ms after the start before it: an overrun
                            .u32(0x8000000C).i64(kStart.count() + ms(11))
                            .u32(0x80000011).i64(2'000'000)
                            .u32(ms(3)).u32(ms(4))
                            .u32(word::kEndOfStream)
                            .bytes();
    const auto as_file = dir_.file("stream.tick");
    testing::write_bytes(as_file, stream);
    const auto expected = testing::read_back(as_file).ticks;
    ASSERT_EQ(expected.size(), 6u);

    auto peer = connect();
    testing::LogCapture quiet;
    deliver(*peer, stream);
    const auto read = testing::read_back(capture("0s"));
    EXPECT_EQ(read.ticks, expected);
    EXPECT_TRUE(read.ends_with_sentinel);
}

// Nothing behind an unknown command can be told apart: the stream ends there, and a capture in
// progress ends with the last record before it.
TEST_F(BlackboxTest, UnknownCommandEndsTheStream) {
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
    for (int ms : {0, 1, 10, 11, 14}) {
        probe.tick(kStart + milliseconds{ms});
    }
    auto peer = connect();
    deliver(*peer, probe.take());
    ASSERT_EQ(client().state, Recorder::ClientState::blackbox_capturing);
    testing::LogCapture log;
    deliver(*peer, ByteBuilder().u32(0x80000020).u32(1).u32(2).bytes());
    EXPECT_EQ(
        log.take(),
        "[Recorder] Unknown command 80000020 from ctrl_loop, the rest of its stream is dropped\n"
        "[Recorder] Blackbox recording complete (ctrl_loop)\n");
    EXPECT_EQ(recorder_->client_count(), 0u);
    const auto read = testing::read_back(capture("0s"));
    EXPECT_EQ(read.ticks, probe.logged());
    EXPECT_TRUE(read.ends_with_sentinel);
}

}  // namespace
}  // namespace quorl
