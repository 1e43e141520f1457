// Following recordings that are still being written: a file that grows, in pieces cut at any
// byte, ends up shown exactly as a fresh load of the whole file shows it, tick for tick, and the
// curves shown before the growth stay readable while the new ones are made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/probe_stream.h"
#include "support/temp_dir.h"
#include "viewer/recording_loader.h"
#include "viewer/viewer_harness.h"

namespace quorl {
namespace {

using namespace std::chrono_literals;
using testing::ProbeStream;
using testing::TempDir;

constexpr std::chrono::nanoseconds kStart{1'706'745'599'000'000'000};

// A stream of `cycles` cycles of a 1 ms loop by the real probe: jitter of some microseconds,
// an overrun now and then, and two pauses of 3 s that need a new reference time each.
struct LoggedStream {
    std::vector<std::uint8_t> bytes;  // the whole file, sentinel included
    std::vector<std::int64_t> ticks;  // ns since the start
};

LoggedStream log_stream(int cycles, std::uint32_t seed) {
    ProbeStream stream("proc", "follow", kStart);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> wobble(-20'000, 20'000);
    std::chrono::nanoseconds t = kStart + 1ms;
    for (int i = 0; i < cycles; ++i) {
        stream.tick(t);
        stream.tick(t + std::chrono::nanoseconds{300'000 + wobble(random)});
        t += std::chrono::nanoseconds{1'000'000 + wobble(random)};
        if (i % 997 == 500) {
            t += 3s;
        }
    }
    LoggedStream logged;
    logged.bytes = stream.finish();
    logged.ticks = stream.logged();
    return logged;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes, std::size_t from,
                 std::size_t to, bool append) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(reinterpret_cast<const char*>(bytes.data() + from),
              static_cast<std::streamsize>(to - from));
}

LoadOutcome load_now(const std::string& path) {
    const std::atomic<bool> never{false};
    std::atomic<std::int64_t> read{0};
    testing::LogCapture quiet;
    LoadOutcome outcome = load_recording(path, never, read);
    return outcome;
}

// Jitter and up time of every cycle of `ticks`, as a fresh load shows them.
std::vector<std::int64_t> jitters_of(const std::vector<std::int64_t>& ticks) {
    std::vector<std::int64_t> values;
    for (std::size_t i = 2; i < ticks.size(); i += 2) {
        values.push_back(ticks[i] - ticks[i - 2]);
    }
    return values;
}
std::vector<std::int64_t> ups_of(const std::vector<std::int64_t>& ticks) {
    std::vector<std::int64_t> values;
    for (std::size_t i = 1; i < ticks.size(); i += 2) {
        values.push_back(ticks[i] - ticks[i - 1]);
    }
    return values;
}
std::vector<std::int64_t> values_of(const Serie& serie) {
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < serie.size(); ++i) {
        values.push_back(serie.y_ns(i));
    }
    return values;
}
// The curve's samples are the first of `expected`, and its pyramid summarises them exactly.
void expect_prefix_of(const Serie& serie, const std::vector<std::int64_t>& expected) {
    ASSERT_LE(serie.size(), expected.size());
    const std::vector<std::int64_t> values = values_of(serie);
    ASSERT_TRUE(std::equal(values.begin(), values.end(), expected.begin()));
    const SampleSummary all = serie.summarize(0, serie.size());
    if (!values.empty()) {
        EXPECT_EQ(all.min, *std::min_element(values.begin(), values.end()));
        EXPECT_EQ(all.max, *std::max_element(values.begin(), values.end()));
        EXPECT_EQ(all.count, values.size());
    }
}

struct GrowthCase {
    const char* what;
    std::size_t first_bytes;  // what the file holds when it is loaded
    std::size_t piece;        // bytes added per round; 0: random pieces of up to 4 KiB
};

class FollowedFileGrowth : public ::testing::TestWithParam<GrowthCase> {};

// Whatever the pieces the writer's bytes arrive in (cut inside a word, a command's payload or
// the header's last bytes), each round shows a prefix of the logged cycles, and the end shows
// them all, as a load of the finished file does.
TEST_P(FollowedFileGrowth, EndsTickForTickAsTheFinishedFileLoads) {
    const GrowthCase& c = GetParam();
    const LoggedStream logged = log_stream(5'000, 11);
    TempDir dir;
    const std::string path = dir.file("growing.tick");
    std::size_t written = std::min(c.first_bytes, logged.bytes.size() - 4);
    write_bytes(path, logged.bytes, 0, written, false);

    LoadOutcome outcome = load_now(path);
    ASSERT_EQ(outcome.status, LoadStatus::Loaded) << outcome.reason;
    ASSERT_TRUE(outcome.recording->follow) << "a stream without its sentinel may still grow";
    FollowedFile& followed = *outcome.recording->follow;
    const std::vector<std::int64_t> jitters = jitters_of(logged.ticks);
    const std::vector<std::int64_t> ups = ups_of(logged.ticks);
    // The curves shown first, read again at the end: the growth must not move what they read.
    const std::shared_ptr<Serie> first_jitter = outcome.recording->diff_serie;
    const std::vector<std::int64_t> first_values = values_of(*first_jitter);

    std::mt19937 random(5);
    std::uniform_int_distribution<std::size_t> piece(1, 4096);
    CurveGrowth growth;
    std::size_t shown_jitters = first_jitter->size();
    bool finished = false;
    while (!finished) {
        const std::size_t next =
            std::min(logged.bytes.size(), written + (c.piece > 0 ? c.piece : piece(random)));
        write_bytes(path, logged.bytes, written, next, true);
        written = next;
        ASSERT_TRUE(read_growth(followed, growth) || written < logged.bytes.size());
        finished = growth.finished;
        if (growth.curves.jitter) {
            expect_prefix_of(*growth.curves.jitter, jitters);
            expect_prefix_of(*growth.curves.up_time, ups);
            EXPECT_GE(growth.curves.jitter->size(), shown_jitters);
            shown_jitters = growth.curves.jitter->size();
            EXPECT_EQ(growth.curves.jitter->over_limit_ns, 1'100'000);
        }
        ASSERT_TRUE(!finished || written == logged.bytes.size())
            << "stopped following at byte " << written;
    }
    EXPECT_TRUE(growth.stream_problem.empty()) << growth.stream_problem;
    EXPECT_EQ(shown_jitters, jitters.size());
    EXPECT_EQ(growth.end, logged.ticks.back());

    const LoadOutcome whole = load_now(path);
    ASSERT_EQ(whole.status, LoadStatus::Loaded);
    EXPECT_FALSE(whole.recording->follow) << "a finished stream is not followed";
    EXPECT_EQ(values_of(*whole.recording->diff_serie), jitters);
    EXPECT_EQ(values_of(*whole.recording->up_serie), ups);
    EXPECT_EQ(values_of(*first_jitter), first_values);
}

INSTANTIATE_TEST_SUITE_P(Pieces, FollowedFileGrowth,
                         ::testing::Values(GrowthCase{"a_word_at_a_time", 200, 4},
                                           GrowthCase{"three_bytes_at_a_time", 130, 3},
                                           GrowthCase{"random_pieces", 2'000, 0},
                                           GrowthCase{"nearly_all_at_once", 39'000, 7'001}),
                         testing::NameFromWhat{});

// Curves handed out before many extensions (tables and pyramid levels moved into larger
// storage several times) still read their own samples and summaries.
TEST(FollowedFile, CurvesMadeEarlierStayIntactWhileTheRecordingGrowsTenfold) {
    RecordingCurves curves(0, 0);
    std::vector<std::int64_t> ticks;
    std::vector<CurvePair> made;
    std::mt19937 random(3);
    std::uniform_int_distribution<std::int64_t> wobble(-50'000, 50'000);
    std::int64_t t = 1'000'000;
    for (int round = 0; round < 12; ++round) {
        std::vector<std::int64_t> fresh;
        for (int i = 0; i < 1'000 << (round / 3); ++i) {
            fresh.push_back(t);
            fresh.push_back(t + 200'000 + wobble(random));
            t += 1'000'000 + wobble(random);
        }
        curves.ticks(fresh.data(), fresh.size());
        ticks.insert(ticks.end(), fresh.begin(), fresh.end());
        made.push_back(curves.curves("grown"));
    }
    const std::vector<std::int64_t> jitters = jitters_of(ticks);
    const std::vector<std::int64_t> ups = ups_of(ticks);
    for (const CurvePair& pair : made) {
        expect_prefix_of(*pair.jitter, jitters);
        expect_prefix_of(*pair.up_time, ups);
    }
    EXPECT_EQ(made.back().jitter->size(), jitters.size());
}

// The pyramid of a sequence built in pieces summarises every range as the one built at once.
TEST(SamplePyramidBuilder, ExtendedInPiecesSummarisesAsBuiltAtOnce) {
    std::mt19937 random(9);
    std::uniform_int_distribution<std::int64_t> value(-1'000'000, 1'000'000);
    std::vector<std::int64_t> samples(40'000);
    for (std::int64_t& s : samples) {
        s = value(random);
    }
    const auto at = [&](std::size_t i) { return samples[i]; };
    SamplePyramidBuilder builder;
    std::uniform_int_distribution<std::size_t> piece(1, 3'000);
    std::size_t count = 0;
    std::vector<std::pair<std::size_t, SamplePyramid>> made;
    while (count < samples.size()) {
        count = std::min(samples.size(), count + piece(random));
        builder.extend(count, at);
        made.emplace_back(count, builder.pyramid());
    }
    const SamplePyramid whole(samples.size(), at);
    std::uniform_int_distribution<std::size_t> index(0, samples.size());
    for (int i = 0; i < 500; ++i) {
        std::size_t first = index(random);
        std::size_t last = index(random);
        std::tie(first, last) = std::minmax(first, last);
        const SampleSummary expected = whole.summarize(first, last, at);
        // Every pyramid made on the way answers for the samples it was made with.
        const auto& [made_count, pyramid] = made[static_cast<std::size_t>(i) % made.size()];
        const std::size_t end = std::min(last, made_count);
        const std::size_t begin = std::min(first, end);
        const SampleSummary got = pyramid.summarize(begin, end, at);
        std::int64_t min = std::numeric_limits<std::int64_t>::max();
        std::int64_t max = std::numeric_limits<std::int64_t>::min();
        for (std::size_t j = begin; j < end; ++j) {
            min = std::min(min, samples[j]);
            max = std::max(max, samples[j]);
        }
        ASSERT_EQ(got.count, end - begin);
        if (end > begin) {
            EXPECT_EQ(got.min, min);
            EXPECT_EQ(got.max, max);
        }
        const SampleSummary from_last = made.back().second.summarize(first, last, at);
        EXPECT_EQ(from_last.count, expected.count);
        EXPECT_EQ(from_last.min, expected.min);
        EXPECT_EQ(from_last.max, expected.max);
        EXPECT_NEAR(from_last.mean, expected.mean, 1e-6 * (1.0 + std::abs(expected.mean)));
    }
}

class Following : public ::testing::Test {
  protected:
    void SetUp() override {
        logged_ = log_stream(3'000, 17);
        write_bytes(path_, logged_.bytes, 0, 10'001, false);
        testing::LogCapture quiet;
        ui_.viewer.load_paths({path_});
        ASSERT_EQ(ui_.viewer.diff_plot.series.size(), 1u);
    }
    void grow_to(std::size_t bytes) {
        const std::size_t now = std::filesystem::file_size(path_);
        write_bytes(path_, logged_.bytes, now, bytes, true);
    }
    std::string follow_now() {
        testing::LogCapture log;
        ui_.viewer.follow_now();
        return log.take();
    }
    const Serie& shown_jitter() const { return *ui_.viewer.diff_plot.series.at(0); }
    bool problem_listed() const {
        return std::any_of(ui_.viewer.problems.begin(), ui_.viewer.problems.end(),
                           [&](const LoadProblem& p) { return p.path == path_; });
    }

    TempDir dir_;
    std::string path_ = dir_.file("live.tick");
    LoggedStream logged_;
    testing::ViewerHarness ui_;
};

// What the user set on a curve stays on the longer one, in both plots and the editor, and the
// file leaves the problem list once its stream ends.
TEST_F(Following, TheShownCurvesGrowKeepingWhatTheUserSet) {
    EXPECT_TRUE(problem_listed()) << "no end-of-stream mark yet";
    CurveEntry& entry = ui_.viewer.editor.entries.at(0);
    ui_.viewer.editor.rename(entry, "Live loop");
    const ImVec4 color = shown_jitter().color;
    const std::size_t before = shown_jitter().size();

    grow_to(20'000);
    follow_now();
    EXPECT_GT(shown_jitter().size(), before);
    EXPECT_EQ(shown_jitter().shown_name(), "Live loop");
    EXPECT_EQ(ui_.viewer.up_plot.series.at(0)->shown_name(), "Live loop");
    EXPECT_EQ(shown_jitter().color.x, color.x);
    EXPECT_EQ(ui_.viewer.editor.entries.at(0).diff_serie.get(), &shown_jitter());
    EXPECT_TRUE(problem_listed());

    grow_to(logged_.bytes.size());
    const std::string printed = follow_now();
    EXPECT_EQ(values_of(shown_jitter()), jitters_of(logged_.ticks));
    EXPECT_EQ(values_of(*ui_.viewer.up_plot.series.at(0)), ups_of(logged_.ticks));
    EXPECT_FALSE(problem_listed()) << "the stream ended with its sentinel";
    EXPECT_NE(printed.find("no longer followed: its stream ended"), std::string::npos) << printed;

    // The statistics of the view are those of the longer curve.
    ui_.viewer.diff_plot.sidebar_open = true;
    for (int i = 0;
         i < 100 && !ui_.shows("Samples: " + std::to_string(jitters_of(logged_.ticks).size()));
         ++i) {
        ui_.frame();
        ui_.viewer.diff_plot.wait_for_statistics();
    }
    EXPECT_TRUE(ui_.shows("Samples: " + std::to_string(jitters_of(logged_.ticks).size())))
        << ui_.text();
}

// A file put in the place of the followed one is not taken for its continuation.
TEST_F(Following, AReplacedFileIsNoLongerFollowed) {
    const std::size_t before = shown_jitter().size();
    const std::string other = dir_.file("other.tick");
    write_bytes(other, logged_.bytes, 0, logged_.bytes.size(), false);
    std::filesystem::rename(other, path_);
    const std::string printed = follow_now();
    EXPECT_EQ(shown_jitter().size(), before);
    EXPECT_NE(printed.find("was replaced or cut shorter"), std::string::npos) << printed;
    EXPECT_TRUE(problem_listed());
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

// A recorder starts a new file in a folder the viewer shows: it is picked up, first holding
// no cycle (listed as such), then with its cycles once they arrive.
TEST(FollowingFolders, ARecordingThatAppearsLaterIsShownOnceItHoldsCycles) {
    TempDir dir;
    const LoggedStream first = log_stream(500, 23);
    write_bytes(dir.file("a.tick"), first.bytes, 0, first.bytes.size(), false);
    testing::ViewerHarness ui;
    testing::LogCapture quiet;
    ui.viewer.load_paths({dir.path().string()});
    const LoggedStream later = log_stream(800, 29);
    const std::string path = dir.file("b.tick");
    write_bytes(path, later.bytes, 0, 90, false);  // the header, no tick yet
    ui.viewer.follow_now();
    ui.viewer.wait_for_loading();
    ASSERT_EQ(ui.viewer.diff_plot.series.size(), 1u);
    const auto listed = [&](const std::string& reason) {
        return std::any_of(ui.viewer.problems.begin(), ui.viewer.problems.end(),
                           [&](const LoadProblem& p) { return p.path == path && p.reason.find(reason) == 0; });
    };
    EXPECT_TRUE(listed("no tick in the stream"));

    write_bytes(path, later.bytes, 90, later.bytes.size() - 4, true);  // no sentinel yet
    ui.viewer.follow_now();
    ui.viewer.wait_for_loading();
    ASSERT_EQ(ui.viewer.diff_plot.series.size(), 2u);
    EXPECT_EQ(values_of(*ui.viewer.diff_plot.series[1]), jitters_of(later.ticks));
    EXPECT_TRUE(listed("no end-of-stream mark")) << "one entry per file, the latest reason";
    EXPECT_EQ(std::count_if(ui.viewer.problems.begin(), ui.viewer.problems.end(),
                            [&](const LoadProblem& p) { return p.path == path; }),
              1);
}

}  // namespace
}  // namespace quorl
