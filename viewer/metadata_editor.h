#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/metadata_footer.h"
#include "core/status.h"
#include "file_state.h"
#include "plot_view.h"
#include "serie.h"

namespace quorl {

// One loaded tick file as the editor sees it. Its two series are shared with the plots, and
// so is its metadata, which both series show.
struct CurveEntry {
    std::string path;  // as it was loaded
    // The file as it was when last read: a file whose stamp differs now is read again before
    // anything is written to it.
    FileReading file;
    std::string name;  // the recording's own name
    std::shared_ptr<Serie> diff_serie;
    std::shared_ptr<Serie> up_serie;
    // What saving writes into the footer.
    std::shared_ptr<CurveMetadata> metadata;
    bool dirty = false;  // edited and not saved
};

// A file that needs its end-of-stream sentinel before its metadata can be saved.
struct RepairItem {
    std::int32_t index = -1;  // into MetadataEditor::entries
    FileStamp stamp;          // the file when the repair was offered; the repair reads it afresh
};

// The "Editor" tab's state and its parts: curve list, detail panel, bulk prefix, save, the
// repair and the save-failure dialogs. Used on the UI thread only.
class MetadataEditor {
public:
    MetadataEditor(Plot* diff, Plot* up) : diff_plot(diff), up_plot(up) {}

    // The Editor tab's content, top to bottom: shortcuts, save row, bulk row, the curve list
    // beside the detail panel, and the status line. Its dialogs are drawn by the window's
    // dialog queue (Viewer::draw_frame).
    void draw_tab();

    void draw_curve_list();
    void draw_detail_panel();
    void draw_bulk_prefix();
    void draw_repair_dialog();
    void draw_save_failed_dialog();
    // Writes the footer of every entry; collects files without sentinel into `repairs` and
    // files that cannot be written into `save_failures`. A file that changed since it was
    // read is read again first; one that is still being written is neither written nor
    // offered a repair. Whatever is not written stays dirty.
    void save();
    // Appends the sentinel to each file of `repairs` where a fresh read of it says the stream
    // ends, then saves its metadata; a file that changed since the repair was offered is left
    // alone and reported.
    void repair_and_save();
    // Gives prefix P to every display name that does not start with it yet.
    void apply_bulk_prefix();
    std::size_t dirty_count() const;

    // Sets the display name or weight that both series of `entry` show, and marks it.
    void rename(CurveEntry& entry, const std::string& display_name);
    void set_weight(CurveEntry& entry, std::int32_t weight);

    Plot* diff_plot;
    Plot* up_plot;
    std::vector<CurveEntry> entries;
    std::int32_t selected = -1;
    bool scroll_to_selected = false;
    std::vector<RepairItem> repairs;
    std::vector<std::string> save_failures;
    std::array<char, 128> bulk_prefix{};

private:
  // Saves one entry, or offers its repair; fails with the reason when it cannot be saved now
  // (the caller names the file).
  Status save_entry(std::int32_t index, std::chrono::system_clock::time_point now);
  // Ends one entry's stream where a fresh read of the file says, then saves its footer; fails
  // with the reason when it cannot be done now.
  Status repair_entry(const RepairItem& item, std::chrono::system_clock::time_point now);
  void navigate_with_keyboard();
  void draw_status_line();
  // Each entry's name in the list and the dialogs, made once per set of entries.
  const std::vector<std::string>& list_names();

  std::vector<std::string> list_names_;
};

}  // namespace quorl
