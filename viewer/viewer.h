#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "histogram_view.h"
#include "metadata_editor.h"
#include "plot_view.h"
#include "recording_loader.h"

namespace quorl {

// A file given to the viewer that shows no curve, or whose curve shows less than the
// recording held, and why.
struct LoadProblem {
    std::string path;
    std::string reason;
};

// What loading one file now gave: whether it shows, and for an older format (not loaded, it
// waits for migration) its major version.
struct FileLoad {
    LoadStatus status = LoadStatus::Skipped;
    std::uint16_t major = 0;
};

// The application: the two plots, the metadata editor, the files waiting for migration and
// the problems met while loading. Loads recordings and draws the main window's content. Used
// on the UI thread only; the loader reads files on its own thread, and the plots' statistics
// workers hold their own references to the series they read.
class Viewer {
public:
    Viewer();

    // Finds every tick file among `paths` (files, and the .tick files directly inside
    // folders), sorted by name, and starts reading them off the frame loop; each file's
    // curves appear in the frame after it is read. Files of an older format go to
    // `migration_list`, files that show nothing to `problems`.
    void start_loading(const std::vector<std::string>& paths);
    // `start_loading`, then `wait_for_loading`.
    void load_paths(const std::vector<std::string>& paths);
    // Waits until every file queued is read, and takes them in.
    void wait_for_loading();
    // Loads one tick file now; a file of an older format is not loaded (see FileLoad).
    FileLoad load_file(const std::string& path);
    // Takes in what the loader finished: curves, editor entries, migration list, problems.
    void take_loaded_files();
    // Files are still being read or wait to be taken in.
    bool loading() const;
    // Extends the curves of files that are still being written as they grow, checked about
    // once a second, while on.
    void set_following(bool on) { follower_.set_enabled(on); }
    bool following() const { return follower_.enabled(); }
    // Checks the followed files now and takes in what they gained, whether following is on
    // or off.
    void follow_now();
    // The content of the host window for one frame.
    void draw_frame();

    // No statistics computation is in flight and the shown plot has results for its view:
    // a picture taken now shows real numbers.
    bool statistics_settled() const;
    // The shown plot's statistics are being computed, or their result waits for the next frame
    // to take it in. The worker wakes the frame loop once its result is ready.
    bool statistics_computing() const;
    // The plots shown in the last frame would draw the same picture again (see Plot::settled):
    // the frame loop may wait for the next event.
    bool view_settled() const;

    Plot diff_plot;
    Plot up_plot;
    HistogramView histogram;
    MetadataEditor editor;
    std::vector<std::string> migration_list;
    std::vector<LoadProblem> problems;

private:
    void take_in(LoadOutcome& outcome);
    // Puts a followed file's longer curves in the place of its shown ones.
    void take_in(CurveGrowth& growth);
    // Sets or clears the problem listed for `path`.
    void set_problem(const std::string& path, const std::string& reason);
    // The message shown in place of empty plots, from what loading found.
    void update_empty_message();
    void draw_menu_bar();
    // The dialogs form a queue: migration, then repair, then save failures.
    void draw_dialogs();
    void draw_migration_dialog();
    void migrate_listed_files();

    // Why paths given at start-up contributed no file.
    std::string path_reasons_;
    bool files_found_ = false;
    RecordingFollower follower_;
    // Declared last, so destroyed first: its thread stops before anything else goes.
    RecordingLoader loader_;
};

}  // namespace quorl
