#include <gtest/gtest.h>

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
    std::vector<std::uint32_t> counts;  // of the ring's chunks, front first
    std::size_t old_chunks;             // the front ones, older than the history; the rest recent
    std::int32_t ring_count;
    std::size_t chunks_left;
};

class EvictRing : public BlackboxTest, public ::testing::WithParamInterface<EvictCase> {};

TEST_P(EvictRing, KeepsAnEvenNumberOfTicks) {
    const auto& c = GetParam();
    Recorder::Client client;
    client.last_start = seconds{100};
    for (auto count : c.counts) {
        Recorder::RingChunk chunk;
        chunk.first_time = client.ring.size() < c.old_chunks ? 1 : nanoseconds{seconds{99}}.count();
        chunk.count = count;
        chunk.bytes.resize(4 * count);
        client.ring.push_back(std::move(chunk));
        client.ring_bytes += 4 * count;
    }
    client.ring_count = c.ring_count;
    recorder_->evict_ring(client);
    EXPECT_EQ(client.ring.size(), c.chunks_left);
}

INSTANTIATE_TEST_SUITE_P(
    Parity, EvictRing,
    ::testing::Values(EvictCase{"odd remainder removes two", {4, 3}, 2, 7, 0},
                      EvictCase{"odd remainder with one chunk stops", {4}, 1, 7, 1},
                      EvictCase{"even remainder removes one", {3}, 1, 7, 0},
                      EvictCase{"stops at the first recent chunk", {3, 2, 4}, 2, 9, 1},
                      EvictCase{"even remainder keeps a recent second", {3, 4, 2}, 1, 9, 2},
                      EvictCase{"odd remainder takes a recent second along", {1, 2, 3}, 1, 6, 1}),
    testing::NameFromWhat());

}  // namespace
}  // namespace quorl
