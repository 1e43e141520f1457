// The viewer's dialogs come one after another, whatever combination is due at once, and the
// window answers input again once the last is answered. The status line never calls a file
// saved that was not.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "viewer/tick_files.h"
#include "viewer/viewer_harness.h"

namespace quorl {
namespace {

using testing::TempDir;
using testing::ViewerHarness;

constexpr const char* kMigration = "File Migration Required";
constexpr const char* kRepair = "File Repair Required";
constexpr const char* kFailed = "Save Failed";

// A recording whose stream stops at an unknown command word: it cannot be saved.
void write_unsaveable(const std::string& path) {
    testing::write_recording(path);
    auto bytes = testing::read_bytes(path);
    bytes[bytes.size() - 4] = 0x20;
    bytes[bytes.size() - 1] = 0x80;
    testing::write_bytes(path, bytes);
}

struct Step {
    const char* dialog;  // shown, alone
    const char* button;  // then pressed
    const char* status;  // the status line meanwhile; null while the editor is not shown
};

struct Case {
    const char* name;
    // The folder holds a v1 file, one without sentinel, one that cannot be saved.
    bool older, cut, bad;
    std::vector<Step> steps;
    const char* status_after;
};

TEST(DialogQueue, DialogsComeOneAfterAnotherAndTheWindowAnswersAfterwards) {
    const Case cases[] = {
        {"repair and failure",
         false,
         true,
         true,
         {{kRepair, "Repair & Save", "Not saved: 1 file awaiting repair, 1 file failed to save"},
          {kFailed, "OK", "Not saved: 1 file failed to save"}},
         "1 curve with unsaved changes"},
        {"failure and a cancelled repair",
         false,
         true,
         true,
         {{kRepair, "Cancel", "Not saved: 1 file awaiting repair, 1 file failed to save"},
          {kFailed, "OK", "Not saved: 1 file failed to save"}},
         "2 curves with unsaved changes"},
        {"migration and repair",
         true,
         true,
         false,
         {{kMigration, "Skip", nullptr}, {kRepair, "Repair & Save", nullptr}},
         "All changes saved"},
        {"all three",
         true,
         true,
         true,
         {{kMigration, "Migrate", nullptr}, {kRepair, "Repair & Save", nullptr}, {kFailed, "OK", nullptr}},
         "1 curve with unsaved changes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ViewerHarness ui;
        testing::write_recording(dir.file("a.tick"));
        if (c.older) {
            testing::write_older_recording(dir.file("old.tick"), 1);
        }
        if (c.cut) {
            testing::write_recording_without_sentinel(dir.file("cut.tick"));
        }
        if (c.bad) {
            write_unsaveable(dir.file("bad.tick"));
        }
        // Loading and saving print the headers they read; keep that out of the test's output.
        const auto quietly = [](auto&& action) {
            testing::LogCapture quiet;
            action();
        };
        quietly([&] {
            ui.viewer.load_paths({dir.path().string()});
            ui.frame();
            if (c.older) {
                // The save is due while the migration dialog is up.
                ui.viewer.editor.save();
            } else {
                ui.open_editor_tab();
                ui.press(ImGuiMod_Ctrl | ImGuiKey_S);
            }
            ui.frame();
        });
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.dialog);
            for (const char* dialog : {kMigration, kRepair, kFailed}) {
                EXPECT_EQ(ui.shows(dialog), dialog == step.dialog) << ui.text();
            }
            if (step.status != nullptr) {
                EXPECT_TRUE(ui.shows(step.status)) << ui.text();
            }
            EXPECT_FALSE(ui.shows("All changes saved")) << ui.text();
            // A dialog keeps the window's tabs from a click.
            ui.click_tab("Times Up");
            EXPECT_FALSE(ui.tab_selected("Times Up"));
            quietly([&] {
                ui.activate(ui.popup_item_id(step.button));
                ui.frame();
                ui.frame();
            });
        }
        for (const char* dialog : {kMigration, kRepair, kFailed}) {
            EXPECT_FALSE(ui.shows(dialog)) << ui.text();
        }
        ui.click_tab("Editor");
        EXPECT_TRUE(ui.tab_selected("Editor"));
        EXPECT_TRUE(ui.shows(c.status_after)) << ui.text();
        ui.click_tab("Times Up");
        EXPECT_TRUE(ui.tab_selected("Times Up"));
    }
}

}  // namespace
}  // namespace quorl
