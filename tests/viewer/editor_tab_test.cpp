// The Editor tab as a user drives it: keys and widgets through Dear ImGui's input queue, and
// the files on disk afterwards.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "viewer/tick_files.h"
#include "viewer/viewer_harness.h"

namespace quorl {
namespace {

using testing::Recording;
using testing::TempDir;
using testing::ViewerHarness;

// Gives each test its own folder and viewer. Files are written with record() or the testing
// helpers first and loaded with open() afterwards; entry(i) then follows the order of the names
// given to open().
class EditorTab : public ::testing::Test {
protected:
    // Loads files named `names` from the temporary folder and shows the Editor tab.
    void open(const std::vector<std::string>& names) {
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            paths.push_back(dir_.file(name));
        }
        // Declared before the load so that whatever loading prints stays out of the test's output
        // until open() returns.
        testing::LogCapture quiet;
        ui_.viewer.load_paths(paths);
        ui_.frame();
        ui_.open_editor_tab();
    }
    void record(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            testing::write_recording(dir_.file(name));
        }
    }
    MetadataEditor& editor() { return ui_.viewer.editor; }
    // at() throws when a file did not load, where operator[] would read past the end.
    CurveEntry& entry(std::size_t i) { return editor().entries.at(i); }

    // Declared before ui_, so the viewer is destroyed first and the folder is still there while it
    // shuts down.
    TempDir dir_;
    ViewerHarness ui_;
};

TEST_F(EditorTab, HintAndStatusLinesCountCurvesAndUnsavedOnes) {
    struct Case {
        int files;
        int dirty;
        const char* hint;
        const char* status;
    };
    // The rows cover the singular and plural wording of both lines, and the empty list, which has
    // a status text of its own.
    const Case cases[] = {
        {0, 0, "0 curves  |  Ctrl+S save  |  Alt+Up/Down navigate", "No curves loaded"},
        {1, 0, "1 curve  |  Ctrl+S save  |  Alt+Up/Down navigate", "All changes saved"},
        {2, 1, "2 curves  |", "1 curve with unsaved changes"},
        {2, 2, "2 curves  |", "2 curves with unsaved changes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        TempDir dir;
        ViewerHarness ui;
        std::vector<std::string> paths;
        for (int i = 0; i < c.files; ++i) {
            paths.push_back(dir.file(std::string("f") + std::to_string(i) + ".tick"));
            testing::write_recording(paths.back());
        }
        testing::LogCapture quiet;
        ui.viewer.load_paths(paths);
        // Sets the flags directly, without an edit, so that the counting is tested by itself. It
        // has to happen before the frame whose text is checked.
        for (int i = 0; i < c.dirty; ++i) {
            ui.viewer.editor.entries[static_cast<std::size_t>(i)].dirty = true;
        }
        ui.frame();
        ui.open_editor_tab();
        EXPECT_TRUE(ui.shows(c.hint)) << ui.text();
        EXPECT_TRUE(ui.shows(c.status)) << ui.text();
        EXPECT_TRUE(ui.shows("Select a curve to edit its metadata.")) << ui.text();
    }
}

TEST_F(EditorTab, AltUpAndDownWalkTheListAndStopAtItsEnds) {
    record({"a.tick", "b.tick", "c.tick"});
    open({"a.tick", "b.tick", "c.tick"});
    struct Step {
        ImGuiKeyChord key;
        std::int32_t selected;
    };
    // From no selection Up takes the last; Down at the end and Up at the start stay put.
    const Step steps[] = {{ImGuiMod_Alt | ImGuiKey_UpArrow, 2},   {ImGuiMod_Alt | ImGuiKey_DownArrow, 2},
                          {ImGuiMod_Alt | ImGuiKey_UpArrow, 1},   {ImGuiMod_Alt | ImGuiKey_UpArrow, 0},
                          {ImGuiMod_Alt | ImGuiKey_UpArrow, 0},   {ImGuiMod_Alt | ImGuiKey_DownArrow, 1},
                          {ImGuiKey_DownArrow, 1}};
    for (const Step& step : steps) {
        ImGuiIO& io = ui_.gui().io();
        // A chord packs modifier bits and a key into one value, while AddKeyEvent takes one key at
        // a time, so the modifier is stripped here and sent as its own event.
        const ImGuiKey key = static_cast<ImGuiKey>(step.key & ~ImGuiMod_Mask_);
        if (step.key & ImGuiMod_Alt) {
            io.AddKeyEvent(ImGuiMod_Alt, true);
        }
        io.AddKeyEvent(key, true);
        // One frame with the key down must be enough: the selection goes from none to 2, 2, 1, 0,
        // 0, 1, and the last step, Down without Alt, leaves it at 1.
        ui_.frame();
        EXPECT_EQ(editor().selected, step.selected);
        // The list consumes the request on the frame it scrolls.
        EXPECT_FALSE(editor().scroll_to_selected);
        // Releasing the keys and drawing a frame makes the next step a fresh press, even when it
        // uses the same key.
        io.AddKeyEvent(key, false);
        io.AddKeyEvent(ImGuiMod_Alt, false);
        ui_.frame();
    }
    EXPECT_TRUE(ui_.shows("File:")) << ui_.text();
}

// The walk above starts with Up; this covers the other way out of an empty selection, where Down
// takes index 0.
TEST_F(EditorTab, AltDownFromNothingSelectsTheFirst) {
    record({"a.tick", "b.tick"});
    open({"a.tick", "b.tick"});
    ui_.press(ImGuiMod_Alt | ImGuiKey_DownArrow);
    EXPECT_EQ(editor().selected, 0);
}

TEST_F(EditorTab, TheSelectionIsScrolledToTheMiddleOfALongList) {
    std::vector<std::string> names;
    // Enough rows to overflow the list, so that it has a scroll range at all. Counting from 100
    // keeps the numbers at three digits, so the names sort in index order.
    for (int i = 0; i < 80; ++i) {
        names.push_back(std::string("r") + std::to_string(100 + i) + ".tick");
    }
    record(names);
    open(names);
    const ImGuiWindow* list = ui_.editor_child("CurveList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Scroll.y, 0.0f);
    ui_.press(ImGuiMod_Alt | ImGuiKey_UpArrow);  // from nothing: the last one
    // ImGui applies a scroll request when the window begins its next frame, so the new position
    // needs one more frame to show.
    ui_.frame();
    EXPECT_EQ(editor().selected, 79);
    // Centring the last row would need to scroll past the end, so the position is clamped to the
    // maximum.
    EXPECT_EQ(list->Scroll.y, list->ScrollMax.y);
    ui_.press(ImGuiMod_Alt | ImGuiKey_DownArrow);  // stays on the last: no scroll request
    EXPECT_FALSE(editor().scroll_to_selected);
    // Changing the selection from code does not scroll by itself; the flag asks for it. With rows
    // of height h in a view of height H, padding aside, the centred position is 40.5h - H/2 out of
    // a range of 80h - H, slightly above half.
    editor().selected = 40;
    editor().scroll_to_selected = true;
    ui_.frame();
    ui_.frame();
    // Item 40 of 80 centred: about half of the scroll range.
    EXPECT_NEAR(list->Scroll.y / list->ScrollMax.y, 0.5f, 0.1f);
}

// Without entries there is neither a first nor a last to take, so both keys must leave -1, the
// value for no selection.
TEST_F(EditorTab, ShortcutsDoNothingWithoutCurves) {
    open({});
    ui_.press(ImGuiMod_Alt | ImGuiKey_DownArrow);
    ui_.press(ImGuiMod_Alt | ImGuiKey_UpArrow);
    EXPECT_EQ(editor().selected, -1);
}

TEST_F(EditorTab, TypingADisplayNameRenamesBothCurvesAndMarksTheFile) {
    record({"a.tick"});
    open({"a.tick"});
    editor().selected = 0;
    // The detail panel has to be drawn for the selected curve before one of its widgets can be
    // activated.
    ui_.frame();
    ui_.activate(ui_.detail_panel_id("Display Name"));
    ui_.type("Pump");
    // A file feeds one series in each of the two plots, and both must follow the edit without a
    // save or a reload.
    EXPECT_EQ(entry(0).diff_serie->shown_name(), "Pump");
    EXPECT_EQ(entry(0).up_serie->shown_name(), "Pump");
    EXPECT_TRUE(entry(0).dirty);
    // Draws once more, so that the list and the status line read below reflect the edit wherever
    // they come in the frame.
    ui_.frame();
    EXPECT_TRUE(ui_.shows("* a.tick")) << ui_.text();
    EXPECT_TRUE(ui_.shows("1 curve with unsaved changes")) << ui_.text();
}

TEST_F(EditorTab, AWeightChangeReordersBothPlotsAtOnce) {
    record({"a.tick", "b.tick"});
    open({"a.tick", "b.tick"});
    editor().selected = 1;
    ui_.frame();
    // One press of the minus button must leave the weight at -1. The lower weight sorts first, so
    // b.tick's series has to lead both plots although it was loaded second.
    ui_.activate(ui_.detail_panel_id("Display weight", "-"));
    EXPECT_EQ(entry(1).diff_serie->weight(), -1);
    EXPECT_EQ(entry(1).up_serie->weight(), -1);
    EXPECT_TRUE(entry(1).dirty);
    EXPECT_EQ(ui_.viewer.diff_plot.series[0], entry(1).diff_serie);
    EXPECT_EQ(ui_.viewer.up_plot.series[0], entry(1).up_serie);
}

TEST_F(EditorTab, BulkPrefixSkipsNamesThatAlreadyStartWithIt) {
    record({"a.tick", "b.tick"});
    open({"a.tick", "b.tick"});
    // Written straight into the metadata, not through rename(), so the entry starts out with the
    // prefix and still unmarked. Its dirty flag can then show whether the bulk action touched it.
    entry(1).metadata->display_name = "lab-B";
    const std::string original = entry(0).diff_serie->name;
    ui_.activate(ui_.editor_id("##bulk_prefix"));
    ui_.type("lab-");
    // The second round finds the prefix already on both names, so it must not produce "lab-lab-".
    for (int round = 0; round < 2; ++round) {
        ui_.activate(ui_.editor_id("Prefix all display names"));
        EXPECT_EQ(entry(0).diff_serie->shown_name(), "lab-" + original);
        EXPECT_EQ(entry(0).up_serie->shown_name(), "lab-" + original);
        EXPECT_TRUE(entry(0).dirty);
        EXPECT_EQ(entry(1).diff_serie->shown_name(), "lab-B");
        EXPECT_FALSE(entry(1).dirty);
    }
}

TEST_F(EditorTab, CtrlSWritesEveryFooterOnceEvenWithoutEdits) {
    record({"a.tick", "b.tick"});
    open({"a.tick", "b.tick"});
    ImGuiIO& io = ui_.gui().io();
    // Sent as raw events so that the keys stay down over the frames that follow.
    io.AddKeyEvent(ImGuiMod_Ctrl, true);
    io.AddKeyEvent(ImGuiKey_S, true);
    ui_.frame();
    // A held key repeats; the save must not.
    testing::write_bytes(dir_.file("b.tick"), {});
    for (int i = 0; i < 60; ++i) {
        ui_.frame();
    }
    io.AddKeyEvent(ImGuiKey_S, false);
    io.AddKeyEvent(ImGuiMod_Ctrl, false);
    ui_.frame();
    EXPECT_TRUE(editor().save_failures.empty());
    const auto saved = testing::parse_file(dir_.file("a.tick"));
    // Neither entry was edited, so a footer in a.tick shows that saving does not skip unmarked
    // entries.
    EXPECT_GT(saved.footer_offset, 0);
    EXPECT_TRUE(ui_.shows("All changes saved")) << ui_.text();
}

TEST_F(EditorTab, SaveReportsAFileThatIsGoneAndKeepsItMarked) {
    record({"a.tick", "b.tick"});
    open({"a.tick", "b.tick"});
    // Both entries need an edit: one mark must survive the failed save and the other must be
    // cleared by the successful one. The failing file comes first, so the test also shows that a
    // failure does not stop the files after it.
    editor().rename(entry(0), "gone");
    editor().rename(entry(1), "kept");
    std::filesystem::remove(dir_.file("a.tick"));
    ui_.press(ImGuiMod_Ctrl | ImGuiKey_S);
    EXPECT_TRUE(entry(0).dirty);
    EXPECT_FALSE(entry(1).dirty);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("a.tick")));  // never created anew
    EXPECT_EQ(testing::parse_file(dir_.file("b.tick")).metadata.display_name, "kept");
    // The save only records the failure; the dialog is looked for after another frame has been
    // drawn.
    ui_.frame();
    EXPECT_TRUE(ui_.shows("Save Failed")) << ui_.text();
    EXPECT_TRUE(ui_.shows("a.tick: No such file or directory")) << ui_.text();
    // Answering the dialog is what empties save_failures, and with the list empty the dialog must
    // not come back.
    ui_.activate(ui_.popup_item_id("OK"));
    ui_.frame();
    EXPECT_TRUE(editor().save_failures.empty());
    EXPECT_FALSE(ui_.shows("Save Failed")) << ui_.text();
}

// The file read again before the save fails to read: the system's cause is told, not a guess
// about the file's content.
TEST_F(EditorTab, SaveReportsWhyAFileReplacedByAFolderCannotBeRead) {
    record({"a.tick"});
    open({"a.tick"});
    editor().rename(entry(0), "renamed");
    // The path still exists but is now a folder. On Linux a folder can be opened for reading and
    // the read itself then fails with EISDIR, which is the text expected below.
    std::filesystem::remove(dir_.file("a.tick"));
    std::filesystem::create_directory(dir_.file("a.tick"));
    ui_.press(ImGuiMod_Ctrl | ImGuiKey_S);
    EXPECT_TRUE(entry(0).dirty);
    ui_.frame();
    EXPECT_TRUE(ui_.shows("a.tick: Is a directory")) << ui_.text();
}

TEST_F(EditorTab, RepairAndSaveAppendsTheSentinelOnAWordBoundaryThenTheFooter) {
    // The number of leftover bytes after the last whole word: none, or three of an unfinished
    // word.
    for (std::size_t stray : {0u, 3u}) {
        SCOPED_TRACE(stray);
        TempDir dir;
        ViewerHarness ui;
        const std::string path = dir.file("cut.tick");
        testing::write_recording_without_sentinel(path, Recording{}, stray);
        const auto length = static_cast<std::int64_t>(std::filesystem::file_size(path));
        testing::LogCapture quiet;
        ui.viewer.load_paths({path});
        ui.frame();
        ui.open_editor_tab();
        ui.viewer.editor.rename(ui.viewer.editor.entries[0], "fixed");
        // Taken after the rename, so the comparison below covers both the edit and the save
        // request: neither may touch the file before the dialog is answered.
        const auto before = testing::read_bytes(path);

        ui.press(ImGuiMod_Ctrl | ImGuiKey_S);
        ui.frame();
        EXPECT_TRUE(ui.shows("File Repair Required")) << ui.text();
        EXPECT_TRUE(ui.shows("cut.tick")) << ui.text();
        EXPECT_EQ(testing::read_bytes(path), before);  // nothing written before the user agrees

        ui.activate(ui.popup_item_id("Repair & Save"));
        ui.frame();
        const auto repaired = testing::parse_file(path);
        // The sentinel must replace the stray bytes, not follow them. For a file of 163 bytes with
        // 3 stray ones it lands at 160, and the footer follows its four bytes at 164. The
        // assertion also guards the next line, which dereferences the optional.
        ASSERT_EQ(repaired.sentinel, length - static_cast<std::int64_t>(stray));
        EXPECT_EQ(repaired.footer_offset, *repaired.sentinel + 4);
        EXPECT_EQ(repaired.metadata.display_name, "fixed");
        EXPECT_FALSE(ui.viewer.editor.entries[0].dirty);
        EXPECT_TRUE(ui.viewer.editor.repairs.empty());
        EXPECT_FALSE(ui.shows("File Repair Required")) << ui.text();
    }
}

TEST_F(EditorTab, CancelledRepairLeavesTheFileAndItsMark) {
    testing::write_recording_without_sentinel(dir_.file("cut.tick"));
    open({"cut.tick"});
    editor().rename(entry(0), "fixed");
    const auto before = testing::read_bytes(dir_.file("cut.tick"));
    ui_.press(ImGuiMod_Ctrl | ImGuiKey_S);
    ui_.frame();
    ui_.activate(ui_.popup_item_id("Cancel"));
    ui_.frame();
    EXPECT_EQ(testing::read_bytes(dir_.file("cut.tick")), before);
    EXPECT_TRUE(entry(0).dirty);
    // Cancelling drops the pending repair but not the edit, so the entry stays marked as unsaved.
    EXPECT_TRUE(editor().repairs.empty());
    EXPECT_TRUE(ui_.shows("* cut.tick")) << ui_.text();
}

TEST_F(EditorTab, AStreamCutInsideACommandIsRepairedBeforeThatCommand) {
    testing::write_recording_without_sentinel(dir_.file("cut.tick"));
    auto bytes = testing::read_bytes(dir_.file("cut.tick"));
    // The size before the fragment is appended is the offset at which the cut command starts, and
    // the place where the repair must put the sentinel.
    const auto command_at = static_cast<std::int64_t>(bytes.size());
    // A reference command whose writer died after three bytes of its payload.
    const std::vector<std::uint8_t> cut_command{0x04, 0x00, 0x00, 0x80, 0x01, 0x02, 0x03};
    bytes.insert(bytes.end(), cut_command.begin(), cut_command.end());
    testing::write_bytes(dir_.file("cut.tick"), bytes);
    testing::backdate(dir_.file("cut.tick"));
    open({"cut.tick"});
    // Checks how loading classified the ending before going on; with another kind of ending the
    // repair dialog would not be a test of this case.
    ASSERT_EQ(entry(0).file.ending.kind, StreamEnding::Kind::CutCommand);
    ASSERT_EQ(entry(0).file.ending.position, command_at);
    editor().rename(entry(0), "mended");
    ui_.press(ImGuiMod_Ctrl | ImGuiKey_S);
    ui_.frame();
    ASSERT_TRUE(ui_.shows("File Repair Required")) << ui_.text();
    ui_.activate(ui_.popup_item_id("Repair & Save"));
    const auto repaired = testing::parse_file(dir_.file("cut.tick"));
    // The sentinel sits where the fragment began, so its seven bytes no longer count as stream,
    // and the 20 ticks recorded before it are kept.
    EXPECT_EQ(repaired.sentinel, command_at);
    EXPECT_EQ(repaired.ticks, 20u);
    EXPECT_EQ(repaired.metadata.display_name, "mended");
    EXPECT_FALSE(entry(0).dirty);
}

TEST_F(EditorTab, AStreamStoppedAtABadCommandIsReportedNotShownAsSaved) {
    record({"a.tick"});
    auto bytes = testing::read_bytes(dir_.file("a.tick"));
    // An unknown command word (no size bit) where the sentinel was.
    bytes[bytes.size() - 4] = 0x20;
    bytes[bytes.size() - 1] = 0x80;
    testing::write_bytes(dir_.file("a.tick"), bytes);
    open({"a.tick"});
    // Unlike a cut command, this ending offers no repair: the save has to fail, leave the bytes as
    // they were and keep the mark.
    ASSERT_EQ(entry(0).file.ending.kind, StreamEnding::Kind::Unreadable);
    editor().rename(entry(0), "x");
    ui_.press(ImGuiMod_Ctrl | ImGuiKey_S);
    EXPECT_TRUE(entry(0).dirty);
    EXPECT_EQ(testing::read_bytes(dir_.file("a.tick")), bytes);
    ui_.frame();
    EXPECT_TRUE(ui_.shows("Save Failed")) << ui_.text();
    EXPECT_TRUE(ui_.shows("a.tick: the tick stream stops at a damaged or unknown command")) << ui_.text();
}

TEST_F(EditorTab, SoftwareAntiAliasingIsSwitchedFromTheSettingsMenu) {
    open({});
    // Compared with its own negation, so the test does not depend on which setting is the default.
    const bool initial = ImGui::GetStyle().AntiAliasedLines;
    ui_.activate(ui_.menu_id("Settings"));
    // The menu's items exist once the opened popup has been drawn, so the frame must come before
    // the item is looked up.
    ui_.frame();
    ui_.activate(ui_.popup_item_id("Software anti-aliasing"));
    EXPECT_EQ(ImGui::GetStyle().AntiAliasedLines, !initial);
}

TEST_F(EditorTab, FilesOfTheSameNameInTwoFoldersAreToldApart) {
    // Writing a file does not create its parent folders, so they have to exist before record()
    // runs.
    std::filesystem::create_directory(dir_.path() / "x");
    std::filesystem::create_directory(dir_.path() / "y");
    record({"x/run.tick", "y/run.tick", "other.tick"});
    open({"x/run.tick", "y/run.tick", "other.tick"});
    ui_.frame();
    EXPECT_TRUE(ui_.shows(dir_.file("x/run.tick"))) << ui_.text();
    EXPECT_TRUE(ui_.shows(dir_.file("y/run.tick"))) << ui_.text();
    // A name that occurs once stays short. The two leading spaces stand where an edited entry has
    // its "* ", and they rule out a match inside a full path, where a slash comes before the name.
    EXPECT_TRUE(ui_.shows("  other.tick")) << ui_.text();
}

}  // namespace
}  // namespace quorl
