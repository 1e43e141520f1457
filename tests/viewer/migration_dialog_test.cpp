// The migration dialog over the main window: files of the older format are offered at start,
// converted in place on "Migrate" and loaded behind the others, left alone on "Skip".
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "viewer/tick_files.h"
#include "viewer/viewer_harness.h"

namespace quorl {
namespace {

using testing::Recording;
using testing::TempDir;
using testing::ViewerHarness;

// Every test starts with the dialog already open: the constructor writes one current and two older
// recordings, loads their directory and draws one frame.
class MigrationDialog : public ::testing::Test {
protected:
    MigrationDialog() {
        // The weight of 5 matters later: sorted by weight, this curve would land behind the
        // migrated ones, which have weight 0.
        testing::write_recording(dir_.file("a.tick"), {}, {"", true, 5});
        testing::write_older_recording(dir_.file("old1.tick"), 1, Recording{.process = "p", .thread = "t"});
        testing::write_older_recording(dir_.file("old0.tick"), 0);
        testing::LogCapture quiet;
        ui_.viewer.load_paths({dir_.path().string()});
        ui_.frame();
    }
    // Presses a dialog button and waits for the files it loads; returns what was logged.
    std::string press(const char* button) {
        testing::LogCapture log;
        // The button is looked up in the open popup, so this works only while the dialog is shown.
        // The frame after it lets the dialog react before there is any loading to wait for.
        ui_.activate(ui_.popup_item_id(button));
        ui_.frame();
        ui_.viewer.wait_for_loading();
        ui_.frame();
        return log.take();
    }

    // Declared before the viewer, so it is destroyed after it: the files outlive whatever still
    // uses them.
    TempDir dir_;
    ViewerHarness ui_;
};

TEST_F(MigrationDialog, OpensOverTheFirstFrameWithTheFileNames) {
    EXPECT_TRUE(ui_.shows("File Migration Required")) << ui_.text();
    EXPECT_TRUE(ui_.shows("old0.tick")) << ui_.text();
    EXPECT_TRUE(ui_.shows("old1.tick")) << ui_.text();
    EXPECT_FALSE(ui_.shows("a.tick")) << ui_.text();
}

TEST_F(MigrationDialog, TheFileListShowsEveryRowWhole) {
    // Dear ImGui measures a window's content in one frame and uses that size in the next, so the
    // layout is checked after a second frame.
    ui_.frame();
    const ImGuiWindow* list = nullptr;
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        // A child window's name is built from its parent's name, its own and an id, hence the
        // search for a part of it. Windows stay in the context when no longer drawn, so Active is
        // checked too.
        if (std::string_view(window->Name).find("/FileList_") != std::string_view::npos && window->Active) {
            list = window;
        }
    }
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->ScrollbarY);
    EXPECT_LE(list->ContentSize.y + 2.0f * list->WindowPadding.y, list->Size.y);
}

TEST_F(MigrationDialog, MigrateConvertsInPlaceAndAppendsTheCurvesUnsorted) {
    press("Migrate");
    EXPECT_TRUE(ui_.viewer.migration_list.empty());
    EXPECT_FALSE(ui_.shows("File Migration Required")) << ui_.text();
    const auto& entries = ui_.viewer.editor.entries;
    ASSERT_EQ(entries.size(), 3u);
    // old1.tick was written first, yet old0.tick comes first here.
    EXPECT_EQ(entries[1].path, dir_.file("old0.tick"));
    EXPECT_EQ(entries[2].path, dir_.file("old1.tick"));
    // Appended behind the weight-5 curve although their weight is 0.
    EXPECT_EQ(ui_.viewer.diff_plot.series.back(), entries[2].diff_serie);
    EXPECT_EQ(ui_.viewer.up_plot.series.back(), entries[2].up_serie);
    for (const char* name : {"old0.tick", "old1.tick"}) {
        const auto parsed = testing::parse_file(dir_.file(name));
        EXPECT_EQ(parsed.major, 2);
        EXPECT_TRUE(parsed.sentinel);
        EXPECT_EQ(parsed.ticks, 20u);
    }
    // No backup or temporary file stays beside the converted ones.
    EXPECT_EQ(dir_.file_names(), (std::vector<std::string>{"a.tick", "old0.tick", "old1.tick"}));
}

TEST_F(MigrationDialog, SkipLeavesTheFilesAsTheyWereAndUnloaded) {
    const auto before = testing::read_bytes(dir_.file("old1.tick"));
    press("Skip");
    EXPECT_TRUE(ui_.viewer.migration_list.empty());
    EXPECT_EQ(ui_.viewer.editor.entries.size(), 1u);
    EXPECT_EQ(testing::read_bytes(dir_.file("old1.tick")), before);
    EXPECT_FALSE(ui_.shows("File Migration Required")) << ui_.text();
}

TEST_F(MigrationDialog, AFileConvertedMeanwhileIsLoadedAndOneGoneIsReported) {
    // The dialog listed both files in the constructor; they change on disk only now, so "Migrate"
    // works from an outdated list.
    testing::write_recording(dir_.file("old1.tick"));
    std::filesystem::remove(dir_.file("old0.tick"));
    const std::string out = press("Migrate");
    EXPECT_NE(out.find("[Metadata] Cannot open " + dir_.file("old0.tick") + " for migration\n"), std::string::npos)
        << out;
    const auto& entries = ui_.viewer.editor.entries;
    // a.tick and old1.tick: the missing file adds no entry and does not stop the other from
    // loading.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].path, dir_.file("old1.tick"));
    // The user is told why, in the system's words.
    const auto& problems = ui_.viewer.problems;
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].path, dir_.file("old0.tick"));
    EXPECT_NE(problems[0].reason.find("No such file or directory"), std::string::npos)
        << problems[0].reason;
}

}  // namespace
}  // namespace quorl
