#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/file.h"
#include "core/parser.h"
#include "core/recorder.h"
#include "support/byte_builder.h"
#include "support/case_name.h"
#include "support/probe_stream.h"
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
    const Recorder::Client& client() const { return recorder_->clients().at(0); }

    TempDir dir_;
    std::unique_ptr<Recorder> recorder_ = std::make_unique<Recorder>(dir_.path().string(), seconds{2}, seconds{2});
};

TEST_F(BlackboxTest, OverrunTriggersACaptureOfTheWholeCycle) {
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
    for (int ms : {0, 1, 10, 11, 14, 15}) {
        probe.tick(kStart + milliseconds{ms});
    }
    auto peer = connect();
    ::testing::internal::CaptureStdout();
    deliver(*peer, probe.finish());
    const auto output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output,
              "[Recorder] Header parsed: ctrl_loop\n"
              "[Recorder] Blackbox mode: ctrl_loop (threshold: 5000000 ns)\n"
              "[Recorder] Blackbox trigger 10000000ns @ 0s! Writing " + capture("0s") + "\n"
              "[Recorder] Blackbox recording complete (ctrl_loop)\n");
    EXPECT_TRUE(recorder_->clients().empty());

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
    EXPECT_EQ(client().state, Recorder::blackbox_armed);
    EXPECT_EQ(client().ring_count, 6);
}

TEST_F(BlackboxTest, CaptureStopsAtTheFirstClosingTickAfterThePostWindow) {
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
    for (int ms : {0, 1, 10, 11}) {  // trigger at 11 ms: the capture runs to 2.011 s
        probe.tick(kStart + milliseconds{ms});
    }
    auto peer = connect();
    deliver(*peer, probe.take());
    ASSERT_EQ(client().state, Recorder::blackbox_capturing);
    EXPECT_EQ(client().record_end, milliseconds{2011});

    // 4 ms cycles of 0.5 ms: no overrun. The cycle opening at 2010 ms closes before the end.
    const nanoseconds half{500'000};
    for (std::int64_t at = 14; at <= 2010; at += 4) {
        probe.tick(kStart + milliseconds{at});
        probe.tick(kStart + milliseconds{at} + half);
    }
    probe.tick(kStart + milliseconds{2014});  // opening past the end: the capture goes on
    deliver(*peer, probe.take());
    EXPECT_EQ(client().state, Recorder::blackbox_capturing);

    ::testing::internal::CaptureStdout();
    probe.tick(kStart + milliseconds{2014} + half);  // closing past the end: stops
    probe.tick(kStart + milliseconds{2018});         // history again
    probe.tick(kStart + milliseconds{2018} + half);
    deliver(*peer, probe.take());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Recorder] Blackbox recording complete (ctrl_loop)\n");
    EXPECT_EQ(client().state, Recorder::blackbox_armed);
    EXPECT_EQ(client().ring_count, 2);
    EXPECT_FALSE(client().sink);

    const auto parser = parse(capture("0s"));
    EXPECT_EQ(parser->samples().back(), (milliseconds{2014} + half).count());
    EXPECT_EQ(parser->samples().size(), 4u + 2u * 500u + 2u);
    EXPECT_GT(parser->sentinel_position(), 0);
}

TEST_F(BlackboxTest, OverrunDuringACaptureExtendsIt) {
    make_recorder(seconds{2}, seconds{120});
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{150});
    auto peer = connect();
    ::testing::internal::CaptureStdout();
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
    const auto output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(output, "Blackbox trigger"), 1u) << output;
    EXPECT_EQ(count_of(output, "Blackbox recording complete"), 1u) << output;
    EXPECT_NE(output.find("Blackbox trigger 300000000ns @ 10s! Writing " + capture("10s")), std::string::npos);

    // The second overrun's cycle closes at 11.201 s; the capture ends at the first closing tick
    // at or after 131.201 s.
    const auto parser = parse(capture("10s"));
    EXPECT_EQ(parser->thread(), "loop@10s");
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
    EXPECT_EQ(client().state, Recorder::blackbox_armed);
    EXPECT_EQ(client().threshold.count(), 0);
    EXPECT_EQ(client().ring_count, 4);
}

TEST_F(BlackboxTest, HistoryWithoutAReferenceGetsASynthesizedOne) {
    // 10 ms cycles, one pass per 100 ms: the chunk holding the first reference leaves the
    // 2 s history before the probe's next reference (2.147 s after the first).
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{20});
    auto peer = connect();
    std::int64_t at = 0;
    for (; at < 2100; at += 10) {
        probe.tick(kStart + milliseconds{at});
        probe.tick(kStart + milliseconds{at + 1});
        if (at % 100 == 90) {
            deliver(*peer, probe.take());
        }
    }
    ASSERT_FALSE(client().ring.empty());
    const auto& front = client().ring.front();
    ASSERT_NE(std::memcmp(front.bytes.data(), "\x04\x00\x00\x80", 4), 0) << "front chunk still opens with a reference";
    const auto front_reference = front.reference;
    const auto front_first = front.first_time;
    probe.tick(kStart + milliseconds{at + 20});  // overrun: 30 ms
    probe.tick(kStart + milliseconds{at + 21});  // the trigger
    deliver(*peer, probe.take());

    const auto bytes = testing::read_bytes(capture("2s"));
    const auto header_length = build_tick_header(TickTag{}, kStart, "ctrl", "loop@2s").size();
    const auto synthesized = ByteBuilder().u32(word::kReference).i64(front_reference).u32(0).bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(header_length) + 20,
                                        bytes.begin() + static_cast<long>(header_length) + 36),
              synthesized);
    // Two ticks at the reference, then the front chunk's first tick: the pairs stay aligned.
    const auto parser = parse(capture("2s"));
    const auto& s = parser->samples();
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0], front_reference - kStart.count());
    EXPECT_EQ(s[1], s[0]);
    EXPECT_EQ(s[2], front_first);
    EXPECT_EQ(s.size() % 2, 0u);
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
    const auto& ring = client().ring;
    ASSERT_FALSE(ring.empty());
    // Eviction works by whole chunks: at most one chunk (200 ms here) older than the bound.
    EXPECT_GE(ring.front().first_time, (client().last_start - seconds{2} - milliseconds{200}).count());
    EXPECT_LE(client().ring_count, 2 * 230);
    EXPECT_EQ(client().ring_count % 2, 0);
    std::int32_t counted = 0;
    for (const auto& chunk : ring) {
        counted += static_cast<std::int32_t>(chunk.count);
    }
    EXPECT_EQ(counted, client().ring_count);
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
    EXPECT_LE(client().ring_bytes, 64u * 1024u + 2048u);
    EXPECT_EQ(client().ring_count % 2, 0);
    std::size_t bytes = 0;
    for (const auto& chunk : client().ring) {
        bytes += chunk.bytes.size();
    }
    EXPECT_EQ(bytes, client().ring_bytes);
}

TEST_F(BlackboxTest, TriggerBeforeTheStartTimeNamesNegativeSeconds) {
    ProbeStream probe("ctrl", "loop", kStart, seconds{1});
    for (std::int64_t ms : {-3000, -2990, -1510, -1500}) {
        probe.tick(kStart + milliseconds{ms});
    }
    auto peer = connect();
    ::testing::internal::CaptureStdout();
    deliver(*peer, probe.take());
    const auto output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Blackbox trigger 1490000000ns @ -1s! Writing " + capture("-1s")), std::string::npos)
        << output;
    EXPECT_EQ(parse(capture("-1s"))->thread(), "loop@-1s");
}

TEST_F(BlackboxTest, DisconnectDuringACaptureEndsItWithOneSentinel) {
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
    for (int ms : {0, 1, 10, 11, 20}) {
        probe.tick(kStart + milliseconds{ms});
    }
    auto peer = connect();
    deliver(*peer, probe.take());
    peer->closed = true;
    ::testing::internal::CaptureStdout();
    recorder_->process();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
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
    ::testing::internal::CaptureStdout();
    for (const auto& peer : {first, second}) {
        ProbeStream probe("ctrl", "loop", kStart, milliseconds{5});
        for (int ms : {0, 1, 10, 11, 14, 15}) {
            probe.tick(kStart + milliseconds{ms});
        }
        deliver(*peer, probe.finish());
    }
    const auto output = ::testing::internal::GetCapturedStdout();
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
    std::int64_t last_start_ms;  // the history reaches back 2 s from it
    std::vector<std::pair<std::uint32_t, std::int64_t>> chunks;  // ticks and first tick (ms), front first
    std::size_t byte_limit;
    std::size_t chunks_left;
};

class EvictRing : public BlackboxTest, public ::testing::WithParamInterface<EvictCase> {};

// Chunks go by age alone: the phase a chunk starts in is the capture's business, so no old
// chunk stays and no recent one goes for the sake of an even number of ticks.
TEST_P(EvictRing, DropsEveryChunkOlderThanTheHistory) {
    const auto& c = GetParam();
    recorder_->set_ring_byte_limit(c.byte_limit);
    Recorder::Client client;
    client.last_start = milliseconds{c.last_start_ms};
    for (const auto& [count, first_ms] : c.chunks) {
        Recorder::RingChunk chunk;
        chunk.count = count;
        chunk.first_time = count == 0 ? 0 : nanoseconds{milliseconds{first_ms}}.count();
        chunk.bytes.resize(count == 0 ? 8 : 4 * count);  // a priority command, or sample words
        client.ring_count += static_cast<std::int32_t>(count);
        client.ring_bytes += chunk.bytes.size();
        client.ring.push_back(std::move(chunk));
    }
    recorder_->evict_ring(client);
    EXPECT_EQ(client.ring.size(), c.chunks_left);
    std::int32_t ticks = 0;
    std::size_t bytes = 0;
    for (const auto& chunk : client.ring) {
        ticks += static_cast<std::int32_t>(chunk.count);
        bytes += chunk.bytes.size();
    }
    EXPECT_EQ(client.ring_count, ticks);
    EXPECT_EQ(client.ring_bytes, bytes);
    // What stays is the newest part of what was there.
    for (std::size_t i = 0; i < client.ring.size(); ++i) {
        EXPECT_EQ(client.ring[i].count, c.chunks[c.chunks.size() - c.chunks_left + i].first);
    }
}

constexpr std::size_t kNoByteLimit = Recorder::kDefaultRingByteLimit;

INSTANTIATE_TEST_SUITE_P(
    Age, EvictRing,
    ::testing::Values(
        EvictCase{"old chunks go whatever the ticks left", 100'000, {{4, 1}, {3, 1}}, kNoByteLimit, 0},
        EvictCase{"a lone old chunk with an odd count goes", 100'000, {{7, 1}}, kNoByteLimit, 0},
        EvictCase{"a recent chunk behind an old one stays", 100'000, {{1, 1}, {2, 99'000}, {3, 99'500}},
                  kNoByteLimit, 2},
        EvictCase{"stops at the first recent chunk", 100'000, {{3, 1}, {2, 97'999}, {4, 98'000}, {1, 1}},
                  kNoByteLimit, 2},
        EvictCase{"a recent front chunk keeps everything", 100'000, {{3, 98'000}, {4, 99'000}}, kNoByteLimit,
                  2},
        // Ticks before the header's start: a chunk of period and priority commands (first time
        // 0) must not hold back older chunks behind it.
        EvictCase{"a chunk without ticks goes", -5'000, {{0, 0}, {2, -8'000}, {2, -6'000}}, kNoByteLimit, 1},
        EvictCase{"past the byte limit the newest chunk stays", 100'000, {{3, 99'000}, {3, 99'100}, {3, 99'200}},
                  10, 1}),
    testing::NameFromWhat());

// The start of a capture, byte for byte, from a ring built by hand. R0 and R1 are absolute
// references; chunk times are those of the chunks' first ticks.
constexpr std::int64_t kR0 = kStart.count() + 1'000'000'000;
constexpr std::int64_t kR1 = kStart.count() + 3'200'000'000;

Recorder::RingChunk ring_chunk(std::int64_t reference, std::uint32_t count, std::int32_t first_phase,
                               const ByteBuilder& bytes) {
    Recorder::RingChunk chunk;
    chunk.reference = reference;
    chunk.count = count;
    chunk.first_phase = first_phase;
    chunk.first_time = count == 0 ? 0 : reference - kStart.count();
    chunk.bytes = bytes.bytes();
    return chunk;
}

struct TriggerCase {
    std::string what;
    std::vector<Recorder::RingChunk> ring;
    std::vector<std::uint8_t> history;  // what the capture holds after period and priority
};

class TriggerOnRing : public BlackboxTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggerOnRing, HistoryBeginsWithABaseAndACycleStart) {
    const auto& c = GetParam();
    Recorder::Client client;
    client.process = "ctrl";
    client.thread = "loop";
    client.start_time = kStart;
    client.period = milliseconds{1};
    client.priority = 7;
    client.reference = nanoseconds{kR1};
    for (const auto& chunk : c.ring) {
        client.ring.push_back(chunk);
        client.ring_count += static_cast<std::int32_t>(chunk.count);
        client.ring_bytes += chunk.bytes.size();
    }
    ::testing::internal::CaptureStdout();
    recorder_->trigger_recording(client, seconds{5});
    recorder_->stop_recording(client);
    ::testing::internal::GetCapturedStdout();

    const auto expected = ByteBuilder()
                              .raw(build_tick_header(TickTag{}, kStart, "ctrl", "loop@5s"))
                              .u32(word::kPeriod).i64(1'000'000)
                              .u32(word::kPriority).i32(7)
                              .raw(c.history)
                              .u32(word::kEndOfStream)
                              .bytes();
    EXPECT_EQ(testing::read_bytes(capture("5s")), expected);
}

ByteBuilder substitute(std::int64_t reference) { return ByteBuilder().u32(word::kReference).i64(reference).u32(0); }

INSTANTIATE_TEST_SUITE_P(
    Chunks, TriggerOnRing,
    ::testing::Values(
        TriggerCase{"a cycle start at a reference is written as it is",
                    {ring_chunk(kR0, 3, 0, ByteBuilder().u32(word::kReference).i64(kR0).u32(1).u32(9))},
                    ByteBuilder().u32(word::kReference).i64(kR0).u32(1).u32(9).bytes()},
        TriggerCase{"a cycle start at a sample word gets a substitute reference",
                    {ring_chunk(kR0, 2, 0, ByteBuilder().u32(5).u32(6)),
                     ring_chunk(kR0, 2, 0, ByteBuilder().u32(15).u32(16))},
                    substitute(kR0).u32(5).u32(6).u32(15).u32(16).bytes()},
        // The oldest chunk begins with the end of a cycle whose start is gone: that tick (and
        // the commands before it) is left out, and its base taken over.
        TriggerCase{"a cycle end at a sample word is left out",
                    {ring_chunk(kR0, 3, 1, ByteBuilder().u32(word::kPriority).i32(7).u32(1).u32(10).u32(11)),
                     ring_chunk(kR0, 2, 0, ByteBuilder().u32(20).u32(21))},
                    substitute(kR0).u32(10).u32(11).u32(20).u32(21).bytes()},
        TriggerCase{"a cycle end at a reference is left out, its reference kept",
                    {ring_chunk(kR1, 3, 1, ByteBuilder().u32(word::kReference).i64(kR1).u32(10).u32(11))},
                    substitute(kR1).u32(10).u32(11).bytes()},
        TriggerCase{"a chunk of one cycle end is left out whole",
                    {ring_chunk(kR0, 1, 1, ByteBuilder().u32(1)),
                     ring_chunk(kR0, 2, 0, ByteBuilder().u32(word::kPeriod).i64(2'000'000).u32(10).u32(11))},
                    substitute(kR0).u32(word::kPeriod).i64(2'000'000).u32(10).u32(11).bytes()},
        TriggerCase{"commands without ticks in front are left out",
                    {ring_chunk(kR0, 0, 0, ByteBuilder().u32(word::kPriority).i32(7)),
                     ring_chunk(kR0, 2, 0, ByteBuilder().u32(10).u32(11))},
                    substitute(kR0).u32(10).u32(11).bytes()},
        // The live stream behind the capture's start counts from the client's reference.
        TriggerCase{"an empty ring still gives the live stream its base", {}, substitute(kR1).bytes()}),
    testing::NameFromWhat());

// Captures through the real decoding: a probe at 10 ms cycles (start, end 1 ms later) whose
// stream reaches the recorder one pass every `pass_ms`, the passes ending right after a
// cycle's end or right after its start; the cycle at `overrun_ms` starts 20 ms late (threshold
// 15 ms). The capture must begin with a cycle's start, hold a run of the logged ticks, and
// reach back the whole pre-trigger time, less what the chunk boundaries cost: a pass, since
// chunks go whole, and one cycle where the oldest chunk begins with a cycle's end.
struct HistoryCase {
    std::string what;
    std::int64_t pass_ms;
    bool passes_split_cycles;
    std::int64_t overrun_ms;
};

class CaptureHistory : public BlackboxTest, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(CaptureHistory, BeginsWithACycleStartAndReachesBackThePreTriggerTime) {
    const auto& c = GetParam();
    ProbeStream probe("ctrl", "loop", kStart, milliseconds{15});
    auto peer = connect();
    std::vector<std::int64_t> logged;  // ns since the start
    const auto tick = [&](std::int64_t ms) {
        probe.tick(kStart + milliseconds{ms});
        logged.push_back(nanoseconds{milliseconds{ms}}.count());
    };
    std::int64_t overrun_start = 0;
    for (std::int64_t at = 0, late = 0; at <= c.overrun_ms + 100; at += 10) {
        if (at == c.overrun_ms) {
            late = 20;
            overrun_start = at + late;
        }
        tick(at + late);
        if (c.passes_split_cycles && at % c.pass_ms == 0) {
            deliver(*peer, probe.take());
        }
        tick(at + late + 1);
        if (!c.passes_split_cycles && at % c.pass_ms == c.pass_ms - 10) {
            deliver(*peer, probe.take());
        }
    }
    deliver(*peer, probe.take());

    const std::int64_t seconds_at = (overrun_start + 1) / 1000;
    const auto parser = parse(capture(std::to_string(seconds_at) + "s"));
    auto samples = parser->samples();
    ASSERT_GE(samples.size(), 4u);
    if (samples[0] == samples[1]) {
        samples.erase(samples.begin(), samples.begin() + 2);  // the substitute reference's pair
    }
    const auto first = std::find(logged.begin(), logged.end(), samples.front());
    ASSERT_NE(first, logged.end());
    const auto index = static_cast<std::size_t>(first - logged.begin());
    EXPECT_EQ(index % 2, 0u) << "the capture begins with a cycle's end";
    ASSERT_LE(index + samples.size(), logged.size());
    EXPECT_EQ(samples, std::vector<std::int64_t>(first, first + static_cast<long>(samples.size())));
    const std::int64_t history = nanoseconds{milliseconds{overrun_start}}.count() - samples.front();
    EXPECT_GE(history, nanoseconds{milliseconds{2000 - c.pass_ms - 10}}.count());
    // Eviction runs after each pass, against the cycle start before the overrun.
    EXPECT_LE(history, nanoseconds{milliseconds{2000 + c.pass_ms + 20}}.count());
}

INSTANTIATE_TEST_SUITE_P(
    Ring, CaptureHistory,
    ::testing::Values(
        // The last reference (at 2.15 s) lies inside the history: a capture may not start there.
        HistoryCase{"reference inside the history", 50, false, 2900},
        HistoryCase{"reference far back", 50, false, 2100},
        // Every chunk but the one a reference opens begins with a cycle's end.
        HistoryCase{"every chunk starts mid-cycle", 50, true, 2900},
        HistoryCase{"one pass per cycle, mid-cycle", 10, true, 3500},
        HistoryCase{"a pass per 200 ms", 200, false, 3300}),
    testing::NameFromWhat());

}  // namespace
}  // namespace quorl
