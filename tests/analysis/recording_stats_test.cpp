#include "analysis/recording_stats.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "recordings.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using namespace quorl::testing;

// The percentiles every summary reports, as exact fractions.
constexpr std::int64_t kFractions[][2] = {
    {50, 100}, {90, 100}, {99, 100}, {999, 1000}, {9999, 10000}};

RecordingStats analyse(const std::vector<std::uint8_t>& bytes,
                       const AnalysisOptions& options = {}) {
    RecordingStats stats;
    const std::string problem =
        analyse_recording(memory(bytes), "dir/run.tick", options, stats).message();
    EXPECT_EQ(problem, "");
    return stats;
}

// Every figure of `summary` against the plain computation over `series`.
void expect_figures(const SeriesSummary& summary, const PlainSeries& series, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(summary.count, series.values.size());
    if (series.values.empty()) {
        return;
    }
    const auto max = std::max_element(series.values.begin(), series.values.end());
    EXPECT_EQ(summary.min, *std::min_element(series.values.begin(), series.values.end()));
    EXPECT_EQ(summary.max, *max);
    EXPECT_EQ(summary.max_at,
              series.starts[static_cast<std::size_t>(max - series.values.begin())] - kStart);
    const long double mean = plain_mean(series.values);
    EXPECT_NEAR(summary.mean, static_cast<double>(mean),
                1e-13 * std::fabs(static_cast<double>(mean)) + 1e-12);
    const long double stddev = plain_stddev(series.values);
    EXPECT_NEAR(summary.stddev, static_cast<double>(stddev),
                1e-9 * static_cast<double>(stddev) + 1e-6);
    for (std::size_t i = 0; i < kSummaryPercentiles.size(); ++i) {
        const std::int64_t exact =
            plain_percentile(series.values, kFractions[i][0], kFractions[i][1]);
        EXPECT_TRUE(within_bound(summary.percentiles[i], exact))
            << kSummaryPercentileNames[i] << ": " << summary.percentiles[i] << " for " << exact;
    }
}

struct Fixture {
    const char* name;
    std::vector<std::int64_t> ticks;
};

std::vector<std::int64_t> with_step_back() {
    auto ticks = regular_ticks(50);
    // The clock steps back 3 ms at cycle 20: its start lies before the previous one's.
    for (std::size_t k = 40; k < ticks.size(); ++k) {
        ticks[k] -= 3 * kMs;
    }
    return ticks;
}

std::vector<std::int64_t> with_gap(std::int64_t gap) {
    auto ticks = regular_ticks(200);
    for (std::size_t k = 200; k < ticks.size(); ++k) {
        ticks[k] += gap;
    }
    return ticks;
}

std::vector<std::int64_t> with_ties() {
    // Three distinct jitters and up times, each many times over.
    std::vector<std::int64_t> ticks;
    std::int64_t start = kStart + kMs;
    for (int c = 0; c < 300; ++c) {
        start += (c % 3 == 0) ? 900 * kUs : (c % 3 == 1) ? kMs : 1100 * kUs;
        ticks.push_back(start);
        ticks.push_back(start + (c % 2 == 0 ? 100 * kUs : 300 * kUs));
    }
    return ticks;
}

std::vector<std::int64_t> random_ticks(int cycles, unsigned seed) {
    std::mt19937_64 random(seed);
    std::lognormal_distribution<double> late(9.0, 1.5);  // mostly microseconds, a long tail
    std::uniform_int_distribution<std::int64_t> work(50 * kUs, 700 * kUs);
    std::vector<std::int64_t> ticks;
    std::int64_t slot = kStart + kMs;
    for (int c = 0; c < cycles; ++c) {
        slot += kMs;
        const std::int64_t start = slot + static_cast<std::int64_t>(late(random));
        ticks.push_back(start);
        ticks.push_back(start + work(random));
    }
    return ticks;
}

// A board without a real-time clock: it counts from 1970 until NTP sets the date, which then
// steps by hours either way, and the task stalls now and then: jitters of every size and sign
// up to 2^60 ns, those of 2^40 ns and more summed apart from the rest (whose sums, split
// between threads, once rounded otherwise than in one pass).
std::vector<std::int64_t> with_clock_set_late() {
    // clang-format off
    return {1231630525, 677866, 822445036, 666934,
            730774, 686767, 1855666, 1055238,
            2474341, 1066282, 1706744567871070220, 1706744568822988837,
            1706744569450222612, 1706744568004170765, 1706744567872901740, 1706744569903301114,
            1706744567871547046, 1706744567871655131, 1706744567872136110, 1706744567871933785,
            1706744567872160721, 1706744567873639319, 1706759950134792376, 1706759950135487650,
            1706759950137533137, 1706759950137445840, 1706759950136619073, 1706759950137289372,
            1706737636585694483, 1706737636586476477, 1706737636586025968, 1706737636585784187,
            1706737636588649821, 1706737637360816437, 1706737637463082524, 1706737636586937895,
            1706737636586081270, 1706737636809851928, 1706737636586650517, 1706737636585873060,
            1706742247901330116, 1706742247903347114, 1706742247901810112, 1706742247901666720,
            1706742248892026324, 1706742247901339085, 1706742247903410513, 1706742247904262754,
            1706755819673701898, 1706755819674257643, 1706755819673873112, 1706755819676527917,
            1706755819676259983, 1706755820913535836, 1706755819674929881, 1706755820823880724,
            1706755820671459841, 1706755819674136022, 1706754762633400455, 1706754763596700629,
            1706761308914940136, 1706761308916916593, 1706757377541525142, 1706757377543336312,
            1706757377543266184, 1706757377543836732, 1706752120432580856, 1706752120432789001,
            1706752120433132333, 1706752120433660562};
    // clang-format on
}

// A task that runs every 25 minutes, a few microseconds late each time: every jitter lies
// above 2^40 ns, close to the others, so its deviation is a small difference of huge sums.
std::vector<std::int64_t> slow_task() {
    auto ticks = random_ticks(300, 6);
    for (std::size_t k = 0; k < ticks.size(); ++k) {
        ticks[k] += static_cast<std::int64_t>(k / 2) * 1500 * kS;
    }
    return ticks;
}

class FixtureTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixtureTest, FiguresMatchThePlainComputation) {
    const Fixture& fixture = GetParam();
    const PlainCycles plain = plain_cycles(fixture.ticks);
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "direct");
        AnalysisOptions options;
        options.read_ahead = ahead;
        const RecordingStats stats = analyse(probe_recording(fixture.ticks), options);
        EXPECT_EQ(stats.ticks, fixture.ticks.size());
        EXPECT_EQ(stats.cycles, (fixture.ticks.size() + 1) / 2);
        EXPECT_EQ(stats.duration_ns, fixture.ticks.back() - fixture.ticks.front());
        EXPECT_EQ(stats.stop.end, StreamEnd::Sentinel);
        expect_figures(stats.jitter, plain.jitter, "jitter");
        expect_figures(stats.up, plain.up, "up");
    }
}

// The figures of an analysis as one document: two analyses of the same bytes compared whole,
// where and why the stream stopped included.
std::string figures_of(std::unique_ptr<AbstractIO> io, const AnalysisOptions& options) {
    RecordingStats stats;
    EXPECT_EQ(analyse_recording(std::move(io), "dir/run.tick", options, stats).message(), "");
    return stats_json({stats});
}

// Every way the threads can share a stream's blocks, at block sizes that put the block
// boundaries at every place in a record, a cycle and a command (small ones only for small
// streams, which they cut into many blocks).
std::vector<AnalysisOptions> ways_of_sharing(std::size_t stream_bytes) {
    std::vector<std::size_t> sizes{4100, 65536, std::size_t{1} << 20};
    if (stream_bytes < 200'000) {
        sizes.insert(sizes.end(), {12, 13, 14, 15, 20, 100});
    }
    std::vector<AnalysisOptions> ways;
    for (const BlockSharing sharing : {BlockSharing::Balanced, BlockSharing::Alternate,
                                       BlockSharing::ReaderOnly, BlockSharing::AnalyserOnly}) {
        for (const unsigned analysers : {1u, 3u}) {
            for (const std::size_t size : sizes) {
                AnalysisOptions options;
                options.read_ahead = true;
                options.blocks.sharing = sharing;
                options.blocks.analysers = analysers;
                options.blocks.block_bytes = size;
                ways.push_back(options);
            }
        }
    }
    return ways;
}

std::string way_name(const AnalysisOptions& options) {
    static const char* const names[] = {"balanced", "alternate", "reader only", "analyser only"};
    return std::string(names[static_cast<int>(options.blocks.sharing)]) + ", " +
           std::to_string(options.blocks.analysers) + " analysing, blocks of " +
           std::to_string(options.blocks.block_bytes) + " bytes";
}

// However the blocks are shared, the figures are those of one pass over the stream in order:
// every value once, each block's first cycle joined to the last one's, the first of equal
// maxima, the commands in force.
TEST_P(FixtureTest, EveryWayOfSharingTheBlocksGivesTheFiguresOfOnePass) {
    const auto bytes = probe_recording(GetParam().ticks);
    const std::string one_pass = figures_of(memory(bytes), {});
    for (const AnalysisOptions& options : ways_of_sharing(bytes.size())) {
        SCOPED_TRACE(way_name(options));
        EXPECT_EQ(figures_of(memory(bytes, 3000), options), one_pass);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, FixtureTest,
    ::testing::Values(Fixture{"one_tick", {kStart + kMs}},
                      Fixture{"one_cycle", {kStart + kMs, kStart + kMs + 250 * kUs}},
                      Fixture{"two_starts_one_end",
                              {kStart + kMs, kStart + kMs + 5, kStart + 2 * kMs}},
                      Fixture{"ties", with_ties()}, Fixture{"clock_step_back", with_step_back()},
                      Fixture{"huge_gap", with_gap(10 * kS)},
                      Fixture{"clock_set_late", with_clock_set_late()},
                      Fixture{"slow_task", slow_task()},
                      // 3 s between two starts: more than a sample word holds, so a reference
                      // command in the middle carries it.
                      Fixture{"reference_mid_stream", with_gap(3 * kS)},
                      Fixture{"longer_than_a_batch", random_ticks(5000, 1)},
                      // An odd number of ticks: the last cycle has a start and no end.
                      Fixture{"last_cycle_open",
                              [] {
                                  auto ticks = random_ticks(5000, 3);
                                  ticks.pop_back();
                                  return ticks;
                              }()},
                      Fixture{"random", random_ticks(200'000, 2)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RecordingStats, OneCycleHasUpTimeButNoJitter) {
    const RecordingStats stats = analyse(probe_recording({kStart + kMs, kStart + kMs + 250 * kUs}));
    EXPECT_EQ(stats.cycles, 1u);
    EXPECT_EQ(stats.jitter.count, 0u);
    ASSERT_EQ(stats.up.count, 1u);
    EXPECT_EQ(stats.up.min, 250 * kUs);
    EXPECT_EQ(stats.up.stddev, 0.0);
    for (const std::int64_t p : stats.up.percentiles) {
        EXPECT_EQ(p, 250 * kUs);
    }
}

TEST(RecordingStats, AStepBackGivesANegativeJitter) {
    const RecordingStats stats = analyse(probe_recording(with_step_back()));
    EXPECT_EQ(stats.jitter.min, -2 * kMs);
    EXPECT_EQ(stats.jitter.max, kMs);
}

TEST(RecordingStats, AHugeGapIsTheMaximumAtItsCycle) {
    const auto ticks = with_gap(10 * kS);
    const RecordingStats stats = analyse(probe_recording(ticks));
    EXPECT_EQ(stats.jitter.max, 10 * kS + kMs);
    EXPECT_EQ(stats.jitter.max_at, ticks[200] - kStart);
    EXPECT_TRUE(within_bound(stats.jitter.percentiles[0], kMs));  // p50 unmoved
    EXPECT_EQ(stats.jitter.percentiles[4], 10 * kS + kMs);  // p99.99 of 199 values is the top one
}

TEST(RecordingStats, HeaderFieldsAndNameFromTheFileName) {
    const RecordingStats stats = analyse(probe_recording(regular_ticks(3), 2 * kMs, 0, -3));
    EXPECT_EQ(stats.path, "dir/run.tick");
    EXPECT_EQ(stats.name, "run.tick");
    EXPECT_EQ(stats.process, "proc");
    EXPECT_EQ(stats.thread, "loop");
    EXPECT_EQ(stats.start_ns, kStart);
    EXPECT_EQ(stats.period_ns, 2 * kMs);
    EXPECT_EQ(stats.priority, -3);
    EXPECT_FALSE(stats.over.threshold_ns.has_value());
}

TEST(RecordingStats, NameFromTheFooter) {
    TempDir dir;
    const std::string path = dir.file("run.tick");
    write_bytes(path, probe_recording(regular_ticks(3)));
    {
        File file(path);
        ASSERT_FALSE(file.open(access::ReadWrite));
        const std::int64_t sentinel = static_cast<std::int64_t>(read_bytes(path).size()) - 4;
        TickHeader header;
        header.process = "proc";
        header.thread = "loop";
        ASSERT_FALSE(write_metadata(file, header, sentinel, {"Motor \"A\"", true, 2}));
    }
    RecordingStats stats;
    ASSERT_TRUE(analyse_file(path, {}, stats).ok());
    EXPECT_EQ(stats.name, "Motor \"A\"");
    EXPECT_TRUE(stats.notes.empty());
    EXPECT_NE(stats_json({stats}).find(R"("name": "Motor \"A\"")"), std::string::npos);
}

// Over counts against a count of the plain series: by the period plus a share or a fixed time,
// and by the stream's threshold (start to start, as the recorder's blackbox compares).
TEST(RecordingStats, OverCountsMatchAPlainCount) {
    const auto ticks = random_ticks(20'000, 3);
    const PlainCycles plain = plain_cycles(ticks);
    struct Case {
        const char* margin;
        std::int64_t limit;
    };
    for (const Case& c : {Case{"10%", 1100 * kUs}, Case{"0%", kMs}, Case{"250us", 1250 * kUs},
                          Case{"2.5%", 1025 * kUs}}) {
        SCOPED_TRACE(c.margin);
        AnalysisOptions options;
        ASSERT_EQ(parse_over_margin(c.margin, options.over), "");
        const RecordingStats stats = analyse(probe_recording(ticks, kMs, 1500 * kUs), options);
        const auto over = std::count_if(plain.jitter.values.begin(), plain.jitter.values.end(),
                                        [&](std::int64_t v) { return v > c.limit; });
        const auto over_threshold =
            std::count_if(plain.jitter.values.begin(), plain.jitter.values.end(),
                          [](std::int64_t v) { return v > 1500 * kUs; });
        ASSERT_TRUE(stats.over.count.has_value());
        EXPECT_EQ(*stats.over.limit_ns, c.limit);
        EXPECT_EQ(*stats.over.margin_ns, c.limit - kMs);
        EXPECT_EQ(*stats.over.count, static_cast<std::uint64_t>(over));
        EXPECT_GT(over, 0);
        EXPECT_EQ(stats.over.threshold_ns, 1500 * kUs);
        EXPECT_EQ(*stats.over.threshold_count, static_cast<std::uint64_t>(over_threshold));
    }
}

// A threshold set in the middle of the stream, between a cycle's start and its end: cycles are
// judged by the threshold in force at their start, as the recorder's blackbox judges them, and
// the cycle it splits is still whole.
TEST(RecordingStats, AThresholdSetMidStream) {
    const auto ticks = random_ticks(6000, 4);
    ProbeStream stream("proc", "loop", std::chrono::nanoseconds{kStart},
                       std::chrono::nanoseconds{0});
    for (std::size_t k = 0; k < ticks.size(); ++k) {
        if (k == 5001) {
            stream.probe().set_threshold(std::chrono::nanoseconds{1200 * kUs});
        }
        stream.tick(std::chrono::nanoseconds{ticks[k]});
    }
    const RecordingStats stats = analyse(stream.finish());
    const PlainCycles plain = plain_cycles(ticks);
    expect_figures(stats.jitter, plain.jitter, "jitter");
    expect_figures(stats.up, plain.up, "up");
    std::uint64_t over = 0;
    for (std::size_t k = 5002; k < ticks.size(); k += 2) {
        over += ticks[k] - ticks[k - 2] > 1200 * kUs ? 1 : 0;
    }
    EXPECT_GT(over, 0u);
    EXPECT_EQ(stats.over.threshold_count, over);
}

// A damaged stream is analysed up to where it stops; the figures are those of the ticks
// before, and the stop says where.
TEST(RecordingStats, DamagedStreamsAreAnalysedUpToTheirEnd) {
    const auto ticks = regular_ticks(10);
    const auto whole = probe_recording(ticks);
    const std::int64_t sentinel = static_cast<std::int64_t>(whole.size()) - 4;

    auto no_sentinel = whole;
    no_sentinel.resize(whole.size() - 4);
    auto cut_word = no_sentinel;
    cut_word.resize(cut_word.size() - 2);  // half of the last sample word
    auto unknown = no_sentinel;
    unknown.resize(unknown.size() - 4 * 6);                        // the last three cycles go ...
    const std::vector<std::uint8_t> word{0x20, 0x00, 0x00, 0x80};  // ... for an unknown command
    unknown.insert(unknown.end(), word.begin(), word.end());
    unknown.insert(unknown.end(), whole.end() - 4 * 7, whole.end());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        StreamEnd end;
        std::int64_t position;
        std::size_t ticks;
    };
    const Case cases[] = {
        {"sentinel", whole, StreamEnd::Sentinel, sentinel, 20},
        {"no_sentinel", no_sentinel, StreamEnd::NoSentinel, sentinel, 20},
        {"cut_word", cut_word, StreamEnd::CutRecord, sentinel - 4, 19},
        {"unknown_command", unknown, StreamEnd::UnknownCommand, sentinel - 24, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingStats stats = analyse(c.bytes);
        EXPECT_EQ(stats.stop.end, c.end);
        EXPECT_EQ(stats.stop.position, c.position);
        EXPECT_EQ(stats.ticks, c.ticks);
        const std::vector<std::int64_t> read(ticks.begin(),
                                             ticks.begin() + static_cast<std::ptrdiff_t>(c.ticks));
        const PlainCycles plain = plain_cycles(read);
        expect_figures(stats.jitter, plain.jitter, "jitter");
        expect_figures(stats.up, plain.up, "up");
        EXPECT_NE(stats_json({stats}).find(std::string("\"end\": \"") + stream_end_name(c.end) +
                                           "\", \"end_position\": " + std::to_string(c.position)),
                  std::string::npos);
        const std::string one_pass = figures_of(memory(c.bytes), {});
        for (const AnalysisOptions& options : ways_of_sharing(c.bytes.size())) {
            SCOPED_TRACE(way_name(options));
            EXPECT_EQ(figures_of(memory(c.bytes), options), one_pass);
        }
    }
}

// A read that fails stops the stream where the whole records before it end, however the
// blocks are shared; the figures are those of the ticks before.
TEST(RecordingStats, AFailingReadStopsTheAnalysisWhereItFailed) {
    const auto bytes = probe_recording(random_ticks(40'000, 5), kMs, 1500 * kUs);
    // Inside a sample word, on a word's edge, inside the payload of the reference command at
    // 17296.
    for (const std::size_t good :
         {std::size_t{100'002}, std::size_t{160'000}, std::size_t{17'303}}) {
        SCOPED_TRACE(good);
        const std::string one_pass = figures_of(std::make_unique<FailingIO>(bytes, good), {});
        EXPECT_NE(one_pass.find("\"end\": \"read_error\""), std::string::npos);
        for (const AnalysisOptions& options : ways_of_sharing(bytes.size())) {
            SCOPED_TRACE(way_name(options));
            EXPECT_EQ(figures_of(std::make_unique<FailingIO>(bytes, good), options), one_pass);
        }
    }
}

TEST(RecordingStats, NoPeriodMeansNoOverCount) {
    // A stream with ticks but no period command: what no probe writes, but a file may hold.
    const auto whole = probe_recording(regular_ticks(3));
    std::vector<std::uint8_t> bytes(whole.begin(), whole.begin() + 72);  // header and preamble
    bytes.insert(bytes.end(), whole.begin() + 72 + 12 + 8,
                 whole.end());  // without period and priority
    const RecordingStats stats = analyse(bytes);
    EXPECT_EQ(stats.ticks, 6u);
    EXPECT_FALSE(stats.period_ns.has_value());
    EXPECT_FALSE(stats.priority.has_value());
    EXPECT_FALSE(stats.over.count.has_value());
    EXPECT_NE(stats_json({stats}).find(R"("period_ns": null, "priority": null)"),
              std::string::npos);

    // A period or a threshold of 0 names nothing to be late against.
    const RecordingStats zero = analyse(probe_recording(regular_ticks(3), 0));
    EXPECT_EQ(zero.period_ns, 0);
    EXPECT_FALSE(zero.over.count.has_value());
    EXPECT_FALSE(zero.over.limit_ns.has_value());
    EXPECT_FALSE(zero.over.threshold_count.has_value());
}

TEST(RecordingStats, FilesThatAreNoRecordingsSayWhy) {
    TempDir dir;
    write_bytes(dir.file("text.tick"), std::vector<std::uint8_t>(200, 'x'));
    write_bytes(dir.file("empty.tick"), {});
    RecordingStats stats;
    EXPECT_NE(analyse_file(dir.file("text.tick"), {}, stats).message().find("not a tick file"),
              std::string::npos);
    EXPECT_EQ(analyse_file(dir.file("empty.tick"), {}, stats).message(), "the file is empty");
    const Status missing = analyse_file(dir.file("missing.tick"), {}, stats);
    EXPECT_EQ(missing.message(), "No such file or directory");
    EXPECT_EQ(missing.cause(), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(analyse_file(dir.path().string(), {}, stats).message(), "a folder, not a tick file");
}

}  // namespace
}  // namespace quorl
