// Loading recordings: which files a folder or a path list yields, in which order, what is
// queued for migration, skipped or loaded, and what each loaded file becomes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "viewer/tick_files.h"
#include "viewer/viewer.h"
#include "viewer/viewer_harness.h"

namespace quorl {
namespace {

using testing::Recording;
using testing::TempDir;

// The paths come out in the order of editor.entries, so comparing the result checks which files
// were loaded and their order at once.
std::vector<std::string> entry_paths(const Viewer& viewer) {
    std::vector<std::string> paths;
    for (const CurveEntry& entry : viewer.editor.entries) {
        paths.push_back(entry.path);
    }
    return paths;
}

// Loads quietly; returns what loading logged.
std::string load(Viewer& viewer, const std::vector<std::string>& paths) {
    // The capture has to exist before load_paths runs and is read before it goes out of scope, so
    // the returned text belongs to this one call.
    testing::LogCapture log;
    viewer.load_paths(paths);
    return log.take();
}

// The hue runs from 0 to 1 around the colour circle and alpha plays no part. Because it wraps,
// callers take the difference of two hues modulo 1.
float hue_of(const ImVec4& color) {
    float h = 0, s = 0, v = 0;
    ImGui::ColorConvertRGBtoHSV(color.x, color.y, color.z, h, s, v);
    return h;
}

// GoogleTest builds a new fixture object for each test, so no curve, queue entry or colour
// position carries over from one test to the next. Members are destroyed in reverse order, so the
// viewer goes before the folder its files came from.
class Loading : public ::testing::Test {
protected:
    TempDir dir_;
    Viewer viewer_;
};

TEST_F(Loading, TakesTheTickFilesOfAFolderSortedAndOnce) {
    // The names are not written in alphabetical order, so the sorted result cannot simply echo
    // this list. All four hold a valid recording, which leaves the name as the only ground for
    // refusing the last two.
    for (const char* name : {"b.tick", "a.tick", "run.TICK", "x.tick.bak"}) {
        testing::write_recording(dir_.file(name));
    }
    testing::write_bytes(dir_.file("notes.txt"), {1, 2, 3});
    std::filesystem::create_directory(dir_.path() / "c");
    // A valid recording one level down: its absence from the result shows that subfolders are not
    // searched.
    testing::write_recording(dir_.file("c/d.tick"));
    // A directory with the right extension must not be taken for a recording.
    std::filesystem::create_directory(dir_.path() / "folder.tick");

    const std::string folder = dir_.path().string();
    // a.tick is reached through the folder and again by its own path, yet is expected once. Naming
    // run.TICK directly does not help it: the extension is matched by case for single files too.
    // The missing file must not stop the others from loading.
    load(viewer_, {folder, dir_.file("a.tick"), dir_.file("run.TICK"), dir_.file("notes.txt"),
                   dir_.file("missing.tick")});

    EXPECT_EQ(entry_paths(viewer_), (std::vector<std::string>{dir_.file("a.tick"), dir_.file("b.tick")}));
    EXPECT_EQ(viewer_.diff_plot.series.size(), 2u);
    EXPECT_EQ(viewer_.up_plot.series.size(), 2u);
    EXPECT_TRUE(viewer_.migration_list.empty());
}

TEST_F(Loading, KeepsDifferentTextsForTheSameFile) {
    testing::write_recording(dir_.file("a.tick"));
    const std::string plain = dir_.file("a.tick");
    // Joining with "." keeps that component in the text, so this string differs from the plain one
    // while naming the same file.
    const std::string dotted = (dir_.path() / "." / "a.tick").string();
    load(viewer_, {plain, dotted, plain});
    // Duplicates are recognised by their text: the second `plain` is dropped, the dotted form
    // stays. It sorts first because '.' comes before 'a' in ASCII.
    EXPECT_EQ(entry_paths(viewer_), (std::vector<std::string>{dotted, plain}));
}

TEST_F(Loading, QueuesOlderMajorsForMigrationAndLoadsNewerOnes) {
    struct Case {
        std::uint16_t major;
        bool loaded;
    };
    // Major 2 is the boundary: 0 and 1 are queued, 2 loads, and a higher major loads as well
    // instead of being refused.
    const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
    std::vector<std::string> expected_loaded, expected_queued;
    for (const Case& c : cases) {
        const std::string path = dir_.file(std::string("v") + std::to_string(c.major) + ".tick");
        if (c.major < 2) {
            testing::write_older_recording(path, c.major);
            expected_queued.push_back(path);
        } else {
            testing::write_recording(path);
            auto bytes = testing::read_bytes(path);
            // Each major here fits in one byte, so changing the first byte of the file is enough;
            // the rest stays a recording in the layout of major 2.
            bytes[0] = static_cast<std::uint8_t>(c.major);
            testing::write_bytes(path, bytes);
            expected_loaded.push_back(path);
        }
    }
    load(viewer_, {dir_.path().string()});
    EXPECT_EQ(entry_paths(viewer_), expected_loaded);
    EXPECT_EQ(viewer_.migration_list, expected_queued);
    for (const auto& [file, major] : {std::pair{"v1.tick", 1}, std::pair{"v0.tick", 0}}) {
        // Asking for a queued file directly reports the older format together with its major. The
        // local variable hides the helper load() inside this loop.
        const FileLoad load = viewer_.load_file(dir_.file(file));
        EXPECT_EQ(load.status, LoadStatus::OlderFormat) << file;
        EXPECT_EQ(load.major, major) << file;
    }
}

TEST_F(Loading, SkipsEmptyAndCutShortFilesWithoutUsingAColour) {
    testing::write_recording(dir_.file("a.tick"));
    // With no cycles the file is not empty, but its stream holds no tick, which is a different
    // case from the file of zero bytes below.
    testing::write_recording(dir_.file("b.tick"), Recording{.cycles = 0});
    testing::write_bytes(dir_.file("c.tick"), {});  // would read as version 0
    auto header = testing::read_bytes(dir_.file("a.tick"));
    // Fifty bytes are too few for the header but more than none, so this file reaches the length
    // check and not the empty-file one.
    header.resize(50);
    testing::write_bytes(dir_.file("d.tick"), header);
    testing::write_recording(dir_.file("e.tick"));

    const std::string out = load(viewer_, {dir_.path().string()});

    EXPECT_EQ(entry_paths(viewer_), (std::vector<std::string>{dir_.file("a.tick"), dir_.file("e.tick")}));
    EXPECT_TRUE(viewer_.migration_list.empty());
    // The message for b.tick has a capital E and the one for c.tick a small one. The search
    // respects case, so neither line can satisfy the other's check.
    EXPECT_NE(out.find("Empty file, skipping.\n"), std::string::npos) << out;
    EXPECT_NE(out.find(dir_.file("c.tick") + ": empty file, skipping.\n"), std::string::npos) << out;
    EXPECT_NE(out.find(dir_.file("d.tick") + ": shorter than its header, skipping.\n"), std::string::npos) << out;
    // The window lists each of them with its reason.
    std::vector<std::string> listed;
    for (const LoadProblem& problem : viewer_.problems) {
        // Only the file name is kept, so the expected texts do not depend on where the temporary
        // folder lies.
        listed.push_back(std::filesystem::path(problem.path).filename().string() + ": " + problem.reason);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"b.tick: no tick in the stream", "c.tick: empty file",
                                                "d.tick: shorter than its header"}));
    // The skipped files took no colour: the two loaded files are neighbours in the sequence.
    const float step = hue_of(viewer_.editor.entries[1].diff_serie->color) -
                       hue_of(viewer_.editor.entries[0].diff_serie->color);
    // Adding 1 before fmod keeps a step across the wrap positive: from hue 0.9 to 0.518 the
    // difference is -0.382, which becomes 0.618. Had one skipped file taken a colour, the two hues
    // would lie two steps apart, 1.236 modulo 1, or 0.236.
    EXPECT_NEAR(std::fmod(step + 1.0f, 1.0f), 0.618034f, 1e-4);
}

TEST_F(Loading, GivesSuccessiveFilesGoldenRatioHuesAtHalfSaturation) {
    for (const char* name : {"a.tick", "b.tick", "c.tick"}) {
        testing::write_recording(dir_.file(name));
    }
    load(viewer_, {dir_.path().string()});
    ASSERT_EQ(viewer_.editor.entries.size(), 3u);
    // No hue is negative, so -1 marks that there is no earlier file to compare with. Only the
    // steps are checked, not the hue the sequence starts from.
    float previous = -1.0f;
    for (const CurveEntry& entry : viewer_.editor.entries) {
        const ImVec4 color = entry.diff_serie->color;
        EXPECT_EQ(color.w, 1.0f);
        EXPECT_EQ(entry.up_serie->color.x, color.x);  // both curves of a file share it
        float h = 0, s = 0, v = 0;
        ImGui::ColorConvertRGBtoHSV(color.x, color.y, color.z, h, s, v);
        // The colour is stored as RGB and converted back here, so saturation and value are
        // compared with a tolerance.
        EXPECT_NEAR(s, 0.5f, 1e-3);
        EXPECT_NEAR(v, 0.99f, 1e-3);
        if (previous >= 0.0f) {
            EXPECT_NEAR(std::fmod(h - previous + 1.0f, 1.0f), 0.618034f, 1e-3);
        }
        previous = h;
    }
}

// A jitter value needs two cycles, so n cycles give n - 1 of them, while each cycle has an up time
// of its own. One cycle therefore leaves 0 and 1 points.
TEST_F(Loading, OneCycleGivesAnEmptyJitterCurveAndOneUpTimePoint) {
    testing::write_recording(dir_.file("a.tick"), Recording{.cycles = 1});
    load(viewer_, {dir_.file("a.tick")});
    ASSERT_EQ(viewer_.diff_plot.series.size(), 1u);
    EXPECT_EQ(viewer_.diff_plot.series[0]->size(), 0u);
    // Without a point to widen or narrow them, the limits keep the parser's starting values.
    EXPECT_EQ(viewer_.diff_plot.bounds[0].y_min, Parser::kInitialMin);
    EXPECT_EQ(viewer_.diff_plot.bounds[0].y_max, Parser::kInitialMax);
    ASSERT_EQ(viewer_.up_plot.series[0]->size(), 1u);
    // Up times are plotted in milliseconds: 300 us become 0.3.
    EXPECT_DOUBLE_EQ(viewer_.up_plot.series[0]->point(0).y, 0.3);
}

TEST_F(Loading, AppliesTheFooterAndOrdersCurvesByWeightThenName) {
    // The last argument is the footer: display name, visible flag and weight. Load order is a, b,
    // c, while the weights 5, -1, 5 put b first and leave a and c to be ordered by name.
    testing::write_recording(dir_.file("a.tick"), {}, {"first five", true, 5});
    testing::write_recording(dir_.file("b.tick"), {}, {"minus one", false, -1});
    testing::write_recording(dir_.file("c.tick"), {}, {"", true, 5});
    load(viewer_, {dir_.path().string()});

    for (const Plot* plot : {&viewer_.diff_plot, &viewer_.up_plot}) {
        ASSERT_EQ(plot->series.size(), 3u);
        EXPECT_EQ(plot->series[0]->shown_name(), "minus one");
        EXPECT_EQ(plot->series[1]->shown_name(), "first five");
        EXPECT_EQ(plot->series[2]->shown_name(), plot->series[2]->name);
        // Bounds are indexed like the series, so the hidden flag of b.tick must have moved to the
        // front along with its curve.
        EXPECT_FALSE(plot->bounds[0].visible);
        EXPECT_TRUE(plot->bounds[1].visible);
    }
    // The editor keeps load order; its entries carry the visible flag and clean state.
    EXPECT_EQ(viewer_.editor.entries[1].path, dir_.file("b.tick"));
    EXPECT_FALSE(viewer_.editor.entries[1].metadata->visible);
    EXPECT_FALSE(viewer_.editor.entries[1].dirty);
    EXPECT_EQ(viewer_.editor.entries[1].metadata->display_weight, -1);
    // One record per file, which both of its curves show.
    EXPECT_EQ(viewer_.editor.entries[1].diff_serie->metadata, viewer_.editor.entries[1].metadata);
    EXPECT_EQ(viewer_.editor.entries[1].up_serie->metadata, viewer_.editor.entries[1].metadata);
}

TEST_F(Loading, PrintsHeaderThenTheTwoTimingLines) {
    testing::write_recording(dir_.file("a.tick"));
    const std::string out = load(viewer_, {dir_.file("a.tick")});
    const auto header = out.find("proc");
    const auto first_timing = out.find("loaded in ");
    ASSERT_NE(header, std::string::npos) << out;
    ASSERT_NE(first_timing, std::string::npos) << out;
    EXPECT_LT(header, first_timing);
    // The search starts one character past the first match; from the match itself it would find
    // the same line again.
    EXPECT_NE(out.find("loaded in ", first_timing + 1), std::string::npos) << out;
}

TEST_F(Loading, RecordsWhereTheSentinelIsOrBelongs) {
    testing::write_recording(dir_.file("a.tick"));
    testing::write_recording_without_sentinel(dir_.file("b.tick"));
    load(viewer_, {dir_.path().string()});
    ASSERT_EQ(viewer_.editor.entries.size(), 2u);
    const StreamEnding& ended = viewer_.editor.entries[0].file.ending;
    const StreamEnding& cut_short = viewer_.editor.entries[1].file.ending;
    EXPECT_EQ(ended.kind, StreamEnding::Kind::Sentinel);
    // The sentinel takes the last four bytes and the position is that of its first byte. Without
    // one, the position is the end of the file.
    EXPECT_EQ(ended.position,
              static_cast<std::int64_t>(std::filesystem::file_size(dir_.file("a.tick"))) - 4);
    EXPECT_EQ(cut_short.kind, StreamEnding::Kind::Unended);
    EXPECT_EQ(cut_short.position,
              static_cast<std::int64_t>(std::filesystem::file_size(dir_.file("b.tick"))));
    const TickHeader& complete = viewer_.editor.entries[0].file.header;
    EXPECT_EQ(complete.major, 2);
    EXPECT_EQ(complete.process, "proc");
    EXPECT_EQ(complete.thread, "loop");
    EXPECT_EQ(complete.start, testing::kRecordingStart.count());
    EXPECT_EQ(complete.offset % 8, 0u);
    EXPECT_EQ(viewer_.editor.entries[0].name, viewer_.editor.entries[0].diff_serie->name);
}

// What the plot area says when nothing was loaded, for each way of getting there.
struct NothingLoadedCase {
    std::string name;
    std::vector<std::string> paths;  // relative to the temporary folder; "" is the folder
    std::vector<std::string> shown;  // relative paths are completed the same way
};

TEST(NothingLoaded, ThePlotAreaSaysWhyInsteadOfShowingEmptyAxes) {
    const std::vector<NothingLoadedCase> cases = {
        {"empty folder", {""}, {"No recordings loaded", "no .tick file in "}},
        {"a file that is no tick file",
         {"notes.txt"},
         {"No recordings loaded", "notes.txt is not a .tick file"}},
        {"both", {"", "notes.txt"}, {"no .tick file in ", "notes.txt is not a .tick file"}},
        {"a path that is gone",
         {"gone.tick"},
         {"No recordings loaded", "gone.tick does not exist"}},
        {"only an older format", {"old.tick"}, {"No recordings loaded", "older format"}},
    };
    for (const NothingLoadedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder and viewer, so a message left by one case cannot satisfy
        // the next.
        TempDir dir;
        testing::write_bytes(dir.file("notes.txt"), {1, 2, 3});
        std::vector<std::string> paths;
        for (const std::string& path : c.paths) {
            if (path == "old.tick") {
                std::filesystem::create_directory(dir.path() / "old");
                testing::write_older_recording(dir.file("old/old.tick"), 1);
                paths.push_back(dir.file("old/old.tick"));
            } else {
                paths.push_back(path.empty() ? (dir.path() / "empty").string() : dir.file(path));
            }
        }
        // The folder has to exist before load() runs, or the viewer would be given a path that is
        // gone instead of a folder without recordings.
        std::filesystem::create_directory(dir.path() / "empty");
        testing::ViewerHarness h;
        load(h.viewer, paths);
        // The reasons are looked up in rendered text, so a frame must be drawn after loading and
        // before shows() is asked.
        h.frame();
        for (const std::string& fragment : c.shown) {
            EXPECT_TRUE(h.shows(fragment)) << fragment << " in:\n" << h.text();
        }
        if (c.paths.front().empty()) {
            EXPECT_TRUE(h.shows("no .tick file in " + (dir.path() / "empty").string())) << h.text();
        }
    }
}

TEST(NothingLoaded, ThePlotsShowNoMessageOnceSomethingLoaded) {
    TempDir dir;
    testing::write_recording(dir.file("a.tick"));
    testing::ViewerHarness h;
    // notes.txt is never created here. One path that yields nothing must not bring up the message
    // when another has loaded.
    load(h.viewer, {dir.file("a.tick"), dir.file("notes.txt")});
    h.frame();
    EXPECT_FALSE(h.shows("No recordings loaded")) << h.text();
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

TEST(LoadedStatistics, TheSidebarShowsPeriodPriorityPercentilesAndOverrunsOfTheView) {
    testing::TempDir dir;
    // 1 ms cycles, each 300 us up: the probe declares the period and priority 0.
    testing::write_recording(dir.file("a.tick"), testing::Recording{.cycles = 200});
    testing::ViewerHarness ui;
    testing::LogCapture quiet;
    ui.viewer.load_paths({dir.path().string()});
    ui.viewer.diff_plot.sidebar_open = true;
    // Drawing and waiting alternate because a finished result becomes visible only in a later
    // frame. The limit of 200 frames lets the test fail in the checks below, with the text shown,
    // instead of hanging.
    for (int i = 0; i < 200 && !ui.shows("p99.99"); ++i) {
        ui.frame();
        ui.viewer.diff_plot.wait_for_statistics();
    }
    const Serie& jitter = *ui.viewer.diff_plot.series.at(0);
    EXPECT_EQ(jitter.period_ns, 1'000'000);
    // The limit lies a tenth above the period: 1,000,000 ns give 1,100,000 ns.
    EXPECT_EQ(jitter.over_limit_ns, 1'100'000);
    EXPECT_EQ(ui.viewer.up_plot.series.at(0)->over_limit_ns, 0) << "up times are not counted against the period";
    EXPECT_TRUE(ui.shows("Period:  1.000 ms")) << ui.text();
    EXPECT_TRUE(ui.shows("Priority: 0")) << ui.text();
    // 200 cycles have 199 intervals between them. Each lasts 1 ms, so even the highest percentile
    // equals the period and no interval exceeds 1.100 ms.
    EXPECT_TRUE(ui.shows("Samples: 199")) << ui.text();
    EXPECT_TRUE(ui.shows("p99.99:  1.000 ms")) << ui.text();
    EXPECT_TRUE(ui.shows("Over 1.100 ms: 0")) << ui.text();
}

}  // namespace
}  // namespace quorl
