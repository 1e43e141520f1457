// Files that show nothing, or less than their recording held, are named in the window with
// the reason, and a curve whose stream did not end properly carries a mark; nothing read from
// a file that fails the header checks is printed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "core/tick_format.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "viewer/tick_files.h"
#include "viewer/viewer_harness.h"

namespace quorl {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> garbage(std::size_t size) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    // A version no reader knows, as random bytes would give most of the time.
    bytes[0] = 0x14;
    bytes[1] = 0x98;
    return bytes;
}

struct ProblemCase {
    const char* file;
    const char* reason;  // how the reason begins; empty: no problem
    bool loaded;
};

class LoadProblems : public ::testing::Test {
protected:
    LoadProblems() {
        testing::write_recording(dir_.file("good.tick"));
        testing::write_bytes(dir_.file("zero.tick"), {});
        testing::write_bytes(dir_.file("garbage.tick"), garbage(4096));
        auto complete = testing::read_bytes(dir_.file("good.tick"));
        auto cut = complete;
        cut.resize(50);
        testing::write_bytes(dir_.file("short.tick"), cut);
        testing::write_recording(dir_.file("header_only.tick"), testing::Recording{.cycles = 0});
        // The sentinel's place taken by a command word no reader knows, ticks behind it.
        const auto sentinel = testing::parse_file(dir_.file("good.tick")).sentinel.value();
        auto unknown = complete;
        const std::uint32_t word = 0x80000020;
        std::memcpy(unknown.data() + sentinel, &word, sizeof word);
        unknown.insert(unknown.end(), {1, 0, 0, 0, 2, 0, 0, 0});
        testing::write_bytes(dir_.file("unknown_command.tick"), unknown);
        testing::write_recording_without_sentinel(dir_.file("no_sentinel.tick"));

        testing::LogCapture log;
        ui_.viewer.load_paths({dir_.path().string()});
        ui_.frame();
        ui_.frame();
        printed_ = log.take();
    }

    const LoadProblem* problem_of(const std::string& name) const {
        for (const LoadProblem& problem : ui_.viewer.problems) {
            if (problem.path == dir_.file(name)) {
                return &problem;
            }
        }
        return nullptr;
    }
    const CurveEntry* entry_of(const std::string& name) const {
        for (const CurveEntry& entry : ui_.viewer.editor.entries) {
            if (entry.path == dir_.file(name)) {
                return &entry;
            }
        }
        return nullptr;
    }

    TempDir dir_;
    testing::ViewerHarness ui_;
    std::string printed_;
};

TEST_F(LoadProblems, EveryFileIsLoadedOrListedWithItsReason) {
    const ProblemCase cases[] = {
        {"good.tick", "", true},
        {"zero.tick", "empty file", false},
        {"garbage.tick", "not a tick file: its header length", false},
        {"short.tick", "shorter than its header", false},
        {"header_only.tick", "no tick in the stream", false},
        {"unknown_command.tick", "the stream stops early, at an unknown command word", true},
        {"no_sentinel.tick", "no end-of-stream mark: still being written, or its writer stopped", true},
    };
    for (const ProblemCase& c : cases) {
        SCOPED_TRACE(c.file);
        const LoadProblem* problem = problem_of(c.file);
        if (*c.reason == '\0') {
            EXPECT_EQ(problem, nullptr);
        } else {
            ASSERT_NE(problem, nullptr);
            EXPECT_EQ(problem->reason.substr(0, std::strlen(c.reason)), c.reason);
        }
        const CurveEntry* entry = entry_of(c.file);
        ASSERT_EQ(entry != nullptr, c.loaded);
        if (entry != nullptr) {
            // Both curves carry the mark, in the legend as in the tooltip.
            EXPECT_EQ(entry->diff_serie->stream_problem, c.reason);
            EXPECT_EQ(entry->up_serie->stream_problem, c.reason);
            EXPECT_EQ(entry->diff_serie->item_label().find(" (!)###") != std::string::npos, *c.reason != '\0');
        }
    }
    EXPECT_EQ(ui_.viewer.problems.size(), 6u);
    EXPECT_TRUE(ui_.shows("Problems (6)")) << ui_.text();
}

TEST(LoadedCurves, TwoFilesOfOneRecordingNameAreTwoCurvesInTheLegend) {
    TempDir dir;
    testing::write_recording(dir.file("a.tick"));
    testing::write_recording(dir.file("copy.tick"));
    testing::ViewerHarness ui;
    testing::LogCapture quiet;
    ui.viewer.load_paths({dir.path().string()});
    ui.frame();
    const auto& series = ui.viewer.diff_plot.series;
    ASSERT_EQ(series.size(), 2u);
    ASSERT_EQ(series[0]->name, series[1]->name);
    // The legend knows curves by the identity in their item label: each has its own entry,
    // and hiding one does not hide the other.
    EXPECT_NE(series[0]->item_label(), series[1]->item_label());
}

TEST_F(LoadProblems, NothingOfAFileThatFailsTheHeaderChecksIsPrinted) {
    // The header lines are printed for files that pass the checks only: the garbage file's
    // version and binary names never reach the terminal.
    EXPECT_EQ(printed_.find("version: 5140"), std::string::npos) << printed_;
    EXPECT_NE(printed_.find(dir_.file("garbage.tick") + ": not a tick file"), std::string::npos) << printed_;
    std::size_t header_lines = 0;
    for (std::size_t at = printed_.find("version: "); at != std::string::npos;
         at = printed_.find("version: ", at + 1)) {
        ++header_lines;
    }
    EXPECT_EQ(header_lines, 4u) << printed_;  // good, header_only, unknown_command, no_sentinel
}

TEST_F(LoadProblems, TheProblemsMenuNamesEachFileAndReason) {
    ui_.activate(ui_.menu_id("Problems###Problems"));
    ui_.frame();
    ui_.frame();
    EXPECT_TRUE(ui_.shows("garbage.tick: not a tick file: its header length")) << ui_.text();
    EXPECT_TRUE(ui_.shows("zero.tick: empty file")) << ui_.text();
}

}  // namespace
}  // namespace quorl
