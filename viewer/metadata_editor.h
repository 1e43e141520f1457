#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/tick_format.h"
#include "metadata_footer.h"
#include "plot_view.h"
#include "serie.h"

namespace quorl {

// A loaded file's header as the parser read it: what saving, repairing and the editor's
// labels need after the parser is gone.
struct HeaderCopy {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    TickTag tag{};
    std::int64_t start = 0;  // ns since the epoch
    std::string process;
    std::string thread;
    std::int64_t footer_offset = 0;
    // Positive: position of the sentinel. Negative: no sentinel; it belongs at minus this.
    // 0: the stream stopped at an unknown or cut-off command.
    std::int64_t sentinel_position = 0;
    // With sentinel position 0: where a command cut off by its writer's death starts, so the
    // stream can be ended there; 0 when the stream stopped at an unknown command.
    std::int64_t cut_off_command_position = 0;
    std::uint64_t offset = 0;
    std::uint16_t preamble_value = 0;

    FooterPlace footer_place() const { return {sentinel_position, process.size(), thread.size()}; }
};

// One loaded tick file as the editor sees it. Its two series are shared with the plots.
struct CurveEntry {
    std::string path;  // as it was loaded
    HeaderCopy header;
    std::string name;  // the recording's own name
    std::shared_ptr<Serie> diff_serie;
    std::shared_ptr<Serie> up_serie;
    bool visible = true;  // "Visible by default", saved in the footer
    bool dirty = false;   // edited and not saved

    // What saving writes into the footer.
    CurveMetadata metadata() const { return {diff_serie->display_name, visible, diff_serie->weight}; }
};

// A file that needs its end-of-stream sentinel before its metadata can be saved.
struct RepairItem {
    std::int32_t index = -1;     // into MetadataEditor::entries
    std::int64_t position = 0;   // where the sentinel goes
};

// The "Editor" tab's state and its parts: curve list, detail panel, bulk prefix, save and the
// repair dialog. Used on the UI thread only.
class MetadataEditor {
public:
    MetadataEditor(Plot* diff, Plot* up) : diff_plot(diff), up_plot(up) {}

    // The Editor tab's content, top to bottom: dialogs, shortcuts, save row, bulk row, the
    // curve list beside the detail panel, and the status line.
    void draw_tab();

    void draw_curve_list();
    void draw_detail_panel();
    void draw_bulk_prefix();
    void draw_repair_dialog();
    void draw_save_failed_dialog();
    // Writes the footer of every entry; collects files without sentinel into `repairs` and
    // files that cannot be written into `save_failures`.
    void save();
    // Appends the sentinel to each file of `repairs`, then saves its metadata.
    void repair_and_save();
    // Gives prefix P to every display name that does not start with it yet.
    void apply_bulk_prefix();
    std::size_t dirty_count() const;

    // Sets display name or weight on both series of `entry` and marks it.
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
    void navigate_with_keyboard();
    void draw_status_line();
    // Each entry's name in the list and the dialogs, made once per set of entries.
    const std::vector<std::string>& list_names();

    std::vector<std::string> list_names_;
};

}  // namespace quorl
