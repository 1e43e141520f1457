// The curves a file loads into hold what its writer logged, tick for tick, however the file
// was read (in one buffer, or by a read-ahead thread for large files) and however the ticks
// arrived in batches; and the pyramids built batch by batch summarise exactly those samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/probe_stream.h"
#include "support/temp_dir.h"
#include "viewer/recording_curves.h"
#include "viewer/recording_loader.h"

namespace quorl {
namespace {

using namespace std::chrono_literals;
using testing::ProbeStream;

constexpr std::chrono::nanoseconds kStart{1'706'745'599'000'000'000};

// Independent of the loader: the logged ticks (ns since the start) as starts, jitters and ups.
struct Expected {
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> jitters;
    std::vector<std::int64_t> ups;
};

Expected expected_from(const std::vector<std::int64_t>& ticks) {
    Expected e;
    for (std::size_t i = 0; i < ticks.size(); i += 2) {
        e.starts.push_back(ticks[i]);
        if (i > 0) {
            e.jitters.push_back(ticks[i] - ticks[i - 2]);
        }
        if (i + 1 < ticks.size()) {
            e.ups.push_back(ticks[i + 1] - ticks[i]);
        }
    }
    return e;
}

// Every sample of `serie` is the expected one at the expected time, and the pyramid's
// summaries of ranges (whole, random, and across leaf and block edges) match a plain pass.
void expect_curve(const Serie& serie, const std::vector<std::int64_t>& xs,
                  const std::vector<std::int64_t>& ys) {
    ASSERT_EQ(serie.size(), ys.size());
    for (std::size_t i = 0; i < ys.size(); ++i) {
        ASSERT_EQ(serie.x_ns(i), xs[i]) << "sample " << i;
        ASSERT_EQ(serie.y_ns(i), ys[i]) << "sample " << i;
    }
    std::mt19937 random(3);
    std::uniform_int_distribution<std::size_t> at(0, ys.size());
    std::vector<std::pair<std::size_t, std::size_t>> ranges{{0, ys.size()}, {15, 16 * 8 * 8 + 17}};
    for (int i = 0; i < 40; ++i) {
        const std::size_t a = at(random);
        const std::size_t b = at(random);
        ranges.emplace_back(std::min(a, b), std::max(a, b));
    }
    for (const auto& [first, last] : ranges) {
        if (last > ys.size() || first >= last) {
            continue;
        }
        const SampleSummary summary = serie.summarize(first, last);
        const auto begin = ys.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = ys.begin() + static_cast<std::ptrdiff_t>(last);
        EXPECT_EQ(summary.count, last - first);
        EXPECT_EQ(summary.min, *std::min_element(begin, end)) << first << ".." << last;
        EXPECT_EQ(summary.max, *std::max_element(begin, end)) << first << ".." << last;
        double sum = 0.0;
        for (auto v = begin; v != end; ++v) {
            sum += static_cast<double>(*v);
        }
        EXPECT_NEAR(summary.mean, sum / static_cast<double>(last - first), 1e-3);
    }
}

struct FileCase {
    const char* what;
    int cycles;
};

class LoadedFile : public ::testing::TestWithParam<FileCase> {};

// A 1 ms loop by the real probe, with pauses that need a new reference time, a threshold
// command now and then, and a writer that died inside a reference command: no sentinel, the
// command cut after its word.
TEST_P(LoadedFile, HoldsWhatItsWriterLoggedTickForTick) {
    ProbeStream stream("proc", "loaded", kStart, 0ns, 1ms, 7);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> wobble(-20'000, 20'000);
    std::chrono::nanoseconds t = kStart + 1ms;
    for (int i = 0; i < GetParam().cycles; ++i) {
        stream.tick(t);
        stream.tick(t + std::chrono::nanoseconds{300'000 + wobble(random)});
        t += std::chrono::nanoseconds{1'000'000 + wobble(random)};
        if (i % 9973 == 500) {
            t += 3s;
        }
        if (i % 30011 == 1000) {
            stream.probe().set_threshold(std::chrono::microseconds{500 + i % 7});
        }
    }
    const std::vector<std::int64_t> logged = stream.logged();
    std::vector<std::uint8_t> bytes = stream.take();
    // The next tick after a pause comes with a reference command: the file ends 6 bytes into it.
    stream.tick(t + 5s);
    const std::vector<std::uint8_t> cut = stream.take();
    ASSERT_GE(cut.size(), 12u);
    bytes.insert(bytes.end(), cut.begin(), cut.begin() + 6);

    testing::TempDir dir;
    const std::string path = dir.file("cut.tick");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    const std::atomic<bool> never{false};
    std::atomic<std::int64_t> read{0};
    testing::LogCapture quiet;
    const LoadOutcome outcome = load_recording(path, never, read);
    ASSERT_EQ(outcome.status, LoadStatus::Loaded) << outcome.reason;
    EXPECT_EQ(outcome.reason, "the stream ends inside a command: its writer stopped mid-write");
    const LoadedRecording& recording = *outcome.recording;
    EXPECT_EQ(recording.file.ending.kind, StreamEnding::Kind::CutCommand);
    EXPECT_TRUE(recording.follow) << "a stream cut by its writer may still grow";

    const Expected e = expected_from(logged);
    EXPECT_EQ(recording.begin, logged.front());
    EXPECT_EQ(recording.end, logged.back());
    expect_curve(*recording.diff_serie, {e.starts.begin() + 1, e.starts.end()}, e.jitters);
    expect_curve(*recording.up_serie, e.starts, e.ups);
    EXPECT_EQ(recording.diff_serie->period_ns, 1'000'000);
    EXPECT_EQ(recording.up_serie->priority, 7);
    EXPECT_EQ(recording.diff_range.min,
              static_cast<double>(*std::min_element(e.jitters.begin(), e.jitters.end())) / 1e6);
    EXPECT_EQ(recording.up_range.max,
              static_cast<double>(*std::max_element(e.ups.begin(), e.ups.end())) / 1e6);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LoadedFile,
    ::testing::Values(FileCase{"small file read in one buffer", 5'003},
                      // Over 8 MiB: read ahead on a thread of its own, 1 MiB blocks.
                      FileCase{"large file read ahead", 1'100'001}),
    testing::NameFromWhat{});

// A recording far shorter than the room made for it (a guess from the file's size that a
// stream of many commands overshoots) gives the room back while the room is still being
// faulted in: the faulting stops before the columns move, and the cycles stay.
TEST(RecordingCurves, ARecordingShorterThanItsRoomGivesTheRoomBack) {
    constexpr std::int64_t kFirst = 1'000'000'000'000;
    std::vector<std::int64_t> times;
    for (std::int64_t i = 0; i < 2'001; ++i) {
        times.push_back(kFirst + i * 500'000 + (i % 2) * 100'000);
    }
    RecordingCurves curves(kFirst, std::size_t{1} << 24);
    curves.ticks(times.data(), times.size());
    curves.release_room();
    std::vector<std::int64_t> since_start;
    for (const std::int64_t time : times) {
        since_start.push_back(time - kFirst);
    }
    const Expected e = expected_from(since_start);
    EXPECT_EQ(curves.table().starts, e.starts);
    EXPECT_EQ(curves.table().ups, e.ups);
    EXPECT_LT(curves.table().starts.capacity(), std::size_t{1} << 20);
    testing::LogCapture quiet;
    const CurvePair pair = curves.curves("short");
    expect_curve(*pair.up_time, e.starts, e.ups);
}

// The room is faulted in ahead in chunks of 1 Mi cycles of a column. A batch whose last
// value is the first of a chunk (a cycle started at the batch's end, or one ended at the next
// batch's start) must wait for that chunk too: a zero of the threads would otherwise race
// with it (ThreadSanitizer shows the race; a slow thread would clear the value).
TEST(RecordingCurves, ABatchEndingOnTheFirstCycleOfAChunkKeepsIt) {
    constexpr std::size_t kChunkCycles = std::size_t{1} << 20;
    constexpr std::int64_t kFirst = 1'000'000'000'000;
    struct Case {
        const char* what;
        std::vector<std::size_t> batches;  // ticks
    };
    for (const Case& c :
         {Case{"a cycle started at the batch's end", {2 * kChunkCycles + 1}},
          Case{"a cycle ended at the next batch's start", {2 * kChunkCycles + 1, 1}},
          Case{"both, in batches of a tick", {2 * kChunkCycles - 1, 1, 1, 1}}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::int64_t> since_start;
        for (const std::size_t n : c.batches) {
            for (std::size_t k = 0; k < n; ++k) {
                const auto i = static_cast<std::int64_t>(since_start.size());
                since_start.push_back(i * 500'000 + (i % 2) * 100'000 + 7);
            }
        }
        std::vector<std::int64_t> times;
        for (const std::int64_t t : since_start) {
            times.push_back(kFirst + t);
        }
        RecordingCurves curves(kFirst, 4 * kChunkCycles);
        std::size_t at = 0;
        for (const std::size_t n : c.batches) {
            curves.ticks(times.data() + at, n);
            at += n;
        }
        const Expected e = expected_from(since_start);
        EXPECT_EQ(curves.table().starts, e.starts);
        EXPECT_EQ(curves.table().ups, e.ups);
    }
}

// Batches of any size, cut between the two ticks of a cycle or not, build the same table and
// the same pyramids as one batch: with the pyramids built on the loading thread, on threads of
// their own (a recording with room for 4 Mi cycles), and there while the table outgrows its
// room and moves: before any curves were made (the old room is given back), and after curves
// were made of its first half (the old room stays theirs, as when a followed file grows).
TEST(RecordingCurves, BatchesOfAnySizeBuildWhatOneBatchBuilds) {
    struct Case {
        const char* what;
        std::size_t room;  // cycles
        int ticks;
        bool curves_halfway;
    };
    for (const Case& c : {Case{"on the loading thread", 1, 20'001, true},
                          Case{"on threads of their own", std::size_t{1} << 22, 20'001, true},
                          Case{"on threads of their own, outgrowing the room", std::size_t{1} << 22,
                               (1 << 23) + 2'001, false},
                          Case{"on threads of their own, outgrowing the room of curves made",
                               std::size_t{1} << 22, (1 << 23) + 2'001, true}}) {
        SCOPED_TRACE(c.what);
        std::mt19937 random(17);
        std::uniform_int_distribution<std::int64_t> step(1, 2'000'000);
        std::vector<std::int64_t> times;
        times.reserve(static_cast<std::size_t>(c.ticks));
        std::int64_t t = 1'000'000'000'000;
        for (int i = 0; i < c.ticks; ++i) {
            times.push_back(t);
            t += step(random);
        }
        RecordingCurves whole(1'000'000'000'000 - 5, 1);
        whole.ticks(times.data(), times.size());
        RecordingCurves pieces(1'000'000'000'000 - 5, c.room);
        testing::LogCapture quiet;
        std::optional<CurvePair> half;
        std::size_t half_cycles = 0;
        std::uniform_int_distribution<std::size_t> batch(0, 700);
        for (std::size_t at = 0; at < times.size();) {
            const std::size_t n =
                std::min(batch(random) * (times.size() / 20'000), times.size() - at);
            pieces.ticks(times.data() + at, n);
            at += n;
            if (c.curves_halfway && !half && at >= times.size() / 2) {
                half = pieces.curves("half");
                half_cycles = pieces.cycles();
            }
        }
        std::vector<std::int64_t> since_start;
        since_start.reserve(times.size());
        for (const std::int64_t time : times) {
            since_start.push_back(time - (1'000'000'000'000 - 5));
        }
        const Expected e = expected_from(since_start);
        EXPECT_EQ(pieces.table().starts, e.starts);
        EXPECT_EQ(pieces.table().ups, e.ups);
        EXPECT_EQ(pieces.last_tick(), since_start.back());
        const CurvePair a = whole.curves("whole");
        const CurvePair b = pieces.curves("pieces");
        expect_curve(*b.jitter, {e.starts.begin() + 1, e.starts.end()}, e.jitters);
        expect_curve(*b.up_time, e.starts, e.ups);
        for (std::size_t first : {0u, 16u, 129u, 5000u}) {
            const SampleSummary x = a.jitter->summarize(first, a.jitter->size());
            const SampleSummary y = b.jitter->summarize(first, b.jitter->size());
            EXPECT_EQ(x.min, y.min);
            EXPECT_EQ(x.max, y.max);
            EXPECT_DOUBLE_EQ(x.mean, y.mean);
            EXPECT_DOUBLE_EQ(x.m2, y.m2);
            const SampleSummary u = a.up_time->summarize(first, a.up_time->size());
            const SampleSummary v = b.up_time->summarize(first, b.up_time->size());
            EXPECT_EQ(u.min, v.min);
            EXPECT_EQ(u.max, v.max);
            EXPECT_DOUBLE_EQ(u.mean, v.mean);
        }
        // The curves of the first half still read what they were made of.
        if (!c.curves_halfway) {
            continue;
        }
        ASSERT_TRUE(half.has_value());
        ASSERT_EQ(half->jitter->size(), half_cycles - 1);
        const SampleSummary x = a.jitter->summarize(0, half_cycles - 1);
        const SampleSummary y = half->jitter->summarize(0, half_cycles - 1);
        EXPECT_EQ(x.min, y.min);
        EXPECT_EQ(x.max, y.max);
        EXPECT_DOUBLE_EQ(x.mean, y.mean);
    }
}

}  // namespace
}  // namespace quorl
