// The plot's status line: whether the view is downsampled, and whether a shown recording did
// not end properly.
#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "viewer/tick_files.h"
#include "viewer/viewer_harness.h"

namespace quorl {
namespace {

struct StatusCase {
    const char* what;
    int finished;
    int cut;
    const char* expected;  // nullptr: nothing said about unfinished recordings
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.what; }

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, SaysHowManyShownRecordingsDidNotEndProperly) {
    const StatusCase& c = GetParam();
    testing::TempDir dir;
    // Each its own thread name: two curves of one name would share a legend entry.
    const char* const names[] = {"a", "b"};
    for (int i = 0; i < c.finished; ++i) {
        const std::string name = std::string("whole_") + names[i];
        testing::write_recording(dir.file(name + ".tick"), {.thread = name});
    }
    for (int i = 0; i < c.cut; ++i) {
        const std::string name = std::string("cut_") + names[i];
        testing::write_recording_without_sentinel(dir.file(name + ".tick"), {.thread = name});
    }
    testing::ViewerHarness ui;
    {
        testing::LogCapture quiet;
        ui.viewer.load_paths({dir.path().string()});
    }
    ui.frame();
    ui.frame();
    EXPECT_TRUE(ui.shows("Status:")) << ui.text();
    if (c.expected != nullptr) {
        EXPECT_TRUE(ui.shows(c.expected)) << ui.text();
    } else {
        EXPECT_FALSE(ui.shows("not ended properly")) << ui.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, StatusLine,
    ::testing::Values(StatusCase{"all finished", 2, 0, nullptr},
                      StatusCase{"one cut", 1, 1, "1 recording not ended properly (see Problems)"},
                      StatusCase{"two cut", 0, 2, "2 recordings not ended properly (see Problems)"}),
    testing::NameFromWhat{});

}  // namespace
}  // namespace quorl
