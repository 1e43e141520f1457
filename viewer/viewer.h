#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metadata_editor.h"
#include "plot_view.h"

namespace quorl {

// The application: the two plots, the metadata editor and the files waiting for migration.
// Loads recordings and draws the main window's content. Used on the UI thread only; the
// plots' statistics workers hold their own references to the series they read.
class Viewer {
public:
    Viewer();

    // Loads every tick file among `paths` (files, and the .tick files directly inside
    // folders), sorted by name; files of an older format go to `migration_list`.
    void load_paths(const std::vector<std::string>& paths);
    // Loads one tick file: 0 when loaded or skipped, 2 - major for an older format (not
    // loaded).
    std::int32_t load_file(const std::string& path);
    // The content of the host window for one frame.
    void draw_frame();

    // No statistics computation is in flight and the shown plot has results for its view:
    // a picture taken now shows real numbers.
    bool statistics_settled() const;
    // The plots shown in the last frame would draw the same picture again (see Plot::settled):
    // the frame loop may wait for the next event.
    bool view_settled() const;

    Plot diff_plot;
    Plot up_plot;
    MetadataEditor editor;
    std::vector<std::string> migration_list;

private:
    // The dialogs form a queue: migration, then repair, then save failures.
    void draw_dialogs();
    void draw_migration_dialog();
    void migrate_listed_files();
};

}  // namespace quorl
