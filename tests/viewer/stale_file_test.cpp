// Saving and repairing files that changed on disk after the viewer loaded them: a recording
// still being written, a footer rewritten by another viewer, a file cut short or replaced.
// Whatever happens, no byte the file holds at the moment of the save is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/tick_format.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "viewer/tick_files.h"
#include "viewer/viewer_harness.h"

namespace quorl {
namespace {

using testing::Recording;
using testing::TempDir;
using testing::ViewerHarness;
using Bytes = std::vector<std::uint8_t>;

const Recording kLong{.cycles = 4000};
constexpr const char* kChangedSinceLoad =
    "the file is still being written (it changed since it was loaded)";

// The bytes behind the header's footer offset field: the stream, and the footer if any. A save
// rewrites that field, nothing before the footer.
Bytes stream_of(const Bytes& file) {
    const std::size_t header = header::kFixedSize + kLong.process.size() + kLong.thread.size();
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(header), file.end());
}

// `file` holds all of `expected` from its header on, and maybe a footer behind.
void expect_stream_kept(const Bytes& file, const Bytes& expected) {
    const Bytes got = stream_of(file);
    const Bytes want = stream_of(expected);
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "stream bytes were changed";
}

void append(const std::string& path, const Bytes& bytes, std::size_t from, std::size_t to) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data() + from), static_cast<std::streamsize>(to - from));
    ASSERT_TRUE(out.good());
}

class StaleFile : public ::testing::Test {
protected:
    StaleFile() {
        testing::write_recording(dir_.file("full.tick"), kLong);
        full_ = testing::read_bytes(dir_.file("full.tick"));
        std::filesystem::remove(dir_.file("full.tick"));
    }
    // The first `length` bytes of a long recording, as its writer left them a while ago.
    void write_head(std::size_t length) {
        testing::write_bytes(path_, Bytes(full_.begin(), full_.begin() + static_cast<std::ptrdiff_t>(length)));
        testing::backdate(path_);
    }
    void load() {
        testing::LogCapture quiet;
        ui_.viewer.load_paths({path_});
        ui_.frame();
        ui_.open_editor_tab();
        ASSERT_EQ(ui_.viewer.editor.entries.size(), 1u);
        ui_.viewer.editor.rename(entry(), "ours");
    }
    void save() {
        testing::LogCapture quiet;
        ui_.press(ImGuiMod_Ctrl | ImGuiKey_S);
        ui_.frame();
    }
    void press(const char* button) {
        testing::LogCapture quiet;
        ui_.activate(ui_.popup_item_id(button));
        ui_.frame();
    }
    // Nothing was written and the user is told why.
    void expect_refused(const Bytes& on_disk, const std::string& reason) {
        EXPECT_EQ(testing::read_bytes(path_), on_disk);
        EXPECT_FALSE(ui_.shows("File Repair Required")) << ui_.text();
        EXPECT_TRUE(ui_.shows("Save Failed")) << ui_.text();
        EXPECT_TRUE(ui_.shows("stale.tick: " + reason)) << ui_.text();
        EXPECT_TRUE(entry().dirty);
    }
    CurveEntry& entry() { return ui_.viewer.editor.entries.at(0); }
    std::size_t half() const { return full_.size() / 2 + 1; }  // not on a word boundary

    TempDir dir_;
    std::string path_ = dir_.file("stale.tick");
    Bytes full_;
    ViewerHarness ui_;
};

TEST_F(StaleFile, ARecordingThatGrewAfterLoadingIsNeitherRepairedNorCut) {
    const std::size_t unended = full_.size() - 4;  // all words, no sentinel yet
    write_head(half());
    load();
    ASSERT_EQ(entry().file.ending.kind, StreamEnding::Kind::Unended);
    append(path_, full_, half(), unended);
    // Even a change that looks old is a change since loading.
    testing::backdate(path_);
    const Bytes grown = testing::read_bytes(path_);

    save();
    expect_refused(grown, kChangedSinceLoad);
    press("OK");

    // The file stayed as it was re-read then: now the repair is offered, at the end of what grew.
    save();
    ASSERT_TRUE(ui_.shows("File Repair Required")) << ui_.text();
    press("Repair & Save");
    const auto repaired = testing::parse_file(path_);
    EXPECT_EQ(repaired.sentinel, static_cast<std::int64_t>(unended));
    EXPECT_EQ(repaired.ticks, 2u * kLong.cycles);
    EXPECT_EQ(repaired.metadata.display_name, "ours");
    expect_stream_kept(testing::read_bytes(path_), grown);
    EXPECT_FALSE(entry().dirty);
}

TEST_F(StaleFile, ARecordingEndedAfterLoadingGetsItsFooterBehindItsOwnSentinel) {
    write_head(half());
    load();
    append(path_, full_, half(), full_.size());
    save();
    EXPECT_FALSE(ui_.shows("File Repair Required")) << ui_.text();
    EXPECT_FALSE(ui_.shows("Save Failed")) << ui_.text();
    const auto saved = testing::parse_file(path_);
    EXPECT_EQ(saved.sentinel, static_cast<std::int64_t>(full_.size() - 4));
    EXPECT_EQ(saved.ticks, 2u * kLong.cycles);
    EXPECT_EQ(saved.metadata.display_name, "ours");
    expect_stream_kept(testing::read_bytes(path_), full_);
    EXPECT_FALSE(entry().dirty);
}

TEST_F(StaleFile, AStreamWithoutSentinelThatJustChangedIsNotRepaired) {
    write_head(half());
    std::filesystem::last_write_time(path_, std::filesystem::file_time_type::clock::now());
    load();
    const Bytes before = testing::read_bytes(path_);
    save();
    expect_refused(before, "the file is still being written (it has no end-of-stream sentinel and changed in the "
                           "last few seconds)");
}

TEST_F(StaleFile, AFileThatGrowsWhileTheRepairIsOfferedIsLeftAlone) {
    write_head(half());
    load();
    save();
    ASSERT_TRUE(ui_.shows("File Repair Required")) << ui_.text();
    append(path_, full_, half(), full_.size() - 4);
    const Bytes grown = testing::read_bytes(path_);
    press("Repair & Save");
    expect_refused(grown, "the file is still being written (it changed since the repair was offered)");
}

TEST_F(StaleFile, AFooterRewrittenByAnotherViewerIsReplacedAndTheStreamKept) {
    testing::write_recording(path_, kLong, {"theirs, a longer name than ours", false, 7});
    load();
    testing::write_recording(path_, kLong, {"theirs again", true, 3});
    const Bytes theirs = testing::read_bytes(path_);
    save();
    const auto saved = testing::parse_file(path_);
    EXPECT_EQ(saved.sentinel, static_cast<std::int64_t>(full_.size() - 4));
    EXPECT_EQ(saved.metadata.display_name, "ours");
    expect_stream_kept(testing::read_bytes(path_), full_);
    EXPECT_FALSE(entry().dirty);
    EXPECT_TRUE(theirs != testing::read_bytes(path_));
}

TEST_F(StaleFile, AFileCutShortOrReplacedIsNeverWrittenBeyondItsEnd) {
    struct Case {
        const char* name;
        bool replace;  // by a shorter complete recording, renamed over it; else cut in place
    };
    for (const Case c : {Case{"cut in place", false}, Case{"replaced", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ViewerHarness ui;
        const std::string path = dir.file("stale.tick");
        testing::write_recording(path, kLong);
        testing::LogCapture quiet;  // keeps loading and saving out of the test's output
        ui.viewer.load_paths({path});
        ui.frame();
        ui.open_editor_tab();
        MetadataEditor& editor = ui.viewer.editor;
        editor.rename(editor.entries.at(0), "ours");
        if (c.replace) {
            testing::write_recording(dir.file("short.tick"), Recording{.cycles = 100});
            std::filesystem::rename(dir.file("short.tick"), path);
        } else {
            std::filesystem::resize_file(path, full_.size() / 3);
            testing::backdate(path);
        }
        const Bytes now = testing::read_bytes(path);

        ui.press(ImGuiMod_Ctrl | ImGuiKey_S);
        ui.frame();
        if (c.replace) {
            const auto saved = testing::parse_file(path);
            EXPECT_EQ(saved.sentinel, static_cast<std::int64_t>(now.size() - 4));
            EXPECT_EQ(saved.metadata.display_name, "ours");
            expect_stream_kept(testing::read_bytes(path), now);
            EXPECT_FALSE(editor.entries[0].dirty);
        } else {
            EXPECT_EQ(testing::read_bytes(path), now);
            EXPECT_TRUE(ui.shows("stale.tick: " + std::string(kChangedSinceLoad))) << ui.text();
            EXPECT_TRUE(editor.entries[0].dirty);
        }
    }
}

}  // namespace
}  // namespace quorl
