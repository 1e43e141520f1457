/*
 * Edits the curves' metadata and writes it back into their recording files. Edits change an
 * entry's metadata at once and mark it dirty; save passes every entry to save_entry, which writes
 * the footer, queues a repair or returns a failure. The queues repairs and save_failures drive the
 * two dialogs and keep the status line from reporting success. Since another process may still be
 * writing a file, its stamp is compared with the remembered one before a write. A footer goes
 * behind the end-of-stream sentinel, so a stream without one passes through repair_entry first.
 */
#include "metadata_editor.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "core/file.h"
#include "analysis/file_migration.h"
#include "modal.h"

namespace quorl {

namespace {

constexpr ImVec4 kUnsavedColor(1.0f, 0.6f, 0.0f, 1.0f);
constexpr ImVec4 kSavedColor(0.0f, 1.0f, 0.0f, 1.0f);

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// What the list and the dialogs call each entry: its file name, or its whole path when another
// loaded file has the same name, so that the two can be told apart.
std::vector<std::string> make_list_names(const std::vector<CurveEntry>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    std::map<std::string, int> uses;
    for (const CurveEntry& entry : entries) {
        names.push_back(file_name(entry.path));
        ++uses[names.back()];
    }
    // A second pass, because a repeat may come later in the list: with /a/run and /b/run both
    // entries show their path, not just the second.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (uses[names[i]] > 1) {
            names[i] = entries[i].path;
        }
    }
    return names;
}

std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

void MetadataEditor::draw_tab() {
    // Runs before the list is drawn, so that a new selection and the scrolling to it show in this
    // same frame.
    navigate_with_keyboard();

    const ImGuiIO& io = ImGui::GetIO();
    // Ctrl+S works only while this tab is drawn. The false turns key repeat off, so that holding
    // the keys saves once.
    if (ImGui::Button("Save", ImVec2(kDialogButtonWidth, 0.0f)) ||
        (io.KeyCtrl && ImGui::IsKeyPressed(ImGuiKey_S, false))) {
        save();
    }
    ImGui::SameLine();
    ImGui::TextDisabled("%zu curve%s  |  Ctrl+S save  |  Alt+Up/Down navigate", entries.size(),
                        plural(entries.size()).c_str());

    draw_bulk_prefix();
    ImGui::Separator();

    const ImGuiStyle& style = ImGui::GetStyle();
    // Dear ImGui reads a negative height as room to leave at the bottom, here for the separator
    // and the status line.
    const float height = -(ImGui::GetFrameHeightWithSpacing() + style.ItemSpacing.y);
    ImGui::BeginChild("CurveList", ImVec2(0.35f * ImGui::GetContentRegionAvail().x, height),
                      ImGuiChildFlags_Borders);
    draw_curve_list();
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("DetailPanel", ImVec2(0.0f, height), ImGuiChildFlags_Borders);
    draw_detail_panel();
    ImGui::EndChild();

    ImGui::Separator();
    draw_status_line();
}

void MetadataEditor::draw_save_failed_dialog() {
    constexpr const char* kTitle = "Save Failed";
    // The list is the dialog's state: while it has entries the popup is requested again on each
    // call, so the button must empty it as well as close the popup.
    if (!save_failures.empty()) {
        ImGui::OpenPopup(kTitle);
    }
    if (!begin_modal(kTitle)) {
        return;
    }
    ImGui::TextWrapped(
        "The following file(s) could not be saved. Check permissions and that the files still "
        "exist on disk.");
    ImGui::Spacing();
    for (const std::string& failure : save_failures) {
        ImGui::BulletText("%s", failure.c_str());
    }
    ImGui::Spacing();
    if (ImGui::Button("OK", ImVec2(kDialogButtonWidth, 0.0f))) {
        save_failures.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void MetadataEditor::draw_repair_dialog() {
    constexpr const char* kTitle = "File Repair Required";
    // As with the failed saves, the popup is requested for as long as the list has entries; both
    // buttons end with it empty.
    if (!repairs.empty()) {
        ImGui::OpenPopup(kTitle);
    }
    if (!begin_modal(kTitle)) {
        return;
    }
    ImGui::TextWrapped(
        "The following file(s) are missing the end-of-stream sentinel (possibly due to a power "
        "failure or crash). A sentinel must be appended before metadata can be saved. This "
        "modifies the files.");
    ImGui::Spacing();
    const std::vector<std::string>& names = list_names();
    for (const RepairItem& item : repairs) {
        ImGui::BulletText("%s", names[static_cast<std::size_t>(item.index)].c_str());
    }
    ImGui::Spacing();
    if (ImGui::Button("Repair & Save", ImVec2(140.0f, 0.0f))) {
        repair_and_save();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel", ImVec2(kDialogButtonWidth, 0.0f))) {
        // Withdraws the offers only. save_entry has marked these entries dirty, so they still
        // count as unsaved, and the next save can offer the repair again.
        repairs.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void MetadataEditor::navigate_with_keyboard() {
    if (entries.empty()) {
        return;
    }
    // Signed, because `selected` is negative when nothing is selected; the list is not empty here,
    // so `last` is at least 0.
    const auto last = static_cast<std::int32_t>(entries.size()) - 1;
    std::int32_t next = selected;
    if (ImGui::Shortcut(ImGuiMod_Alt | ImGuiKey_DownArrow, ImGuiInputFlags_Repeat)) {
        // Without a selection, down starts at the first entry and up at the last. At either end
        // the selection stays put instead of wrapping round.
        next = selected < 0 ? 0 : std::min(selected + 1, last);
    } else if (ImGui::Shortcut(ImGuiMod_Alt | ImGuiKey_UpArrow, ImGuiInputFlags_Repeat)) {
        next = selected < 0 ? last : std::max(selected - 1, 0);
    }
    // Scrolls only if the selection moved, so a key pressed at the end of the list does not pull
    // back a list scrolled by hand.
    if (next != selected) {
        selected = next;
        scroll_to_selected = true;
    }
}

void MetadataEditor::draw_bulk_prefix() {
    ImGui::AlignTextToFramePadding();
    ImGui::TextDisabled("Bulk:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(180.0f);
    ImGui::InputTextWithHint("##bulk_prefix", "prefix", bulk_prefix.data(), bulk_prefix.size());
    ImGui::SameLine();
    ImGui::BeginDisabled(entries.empty() || bulk_prefix[0] == '\0');
    if (ImGui::Button("Prefix all display names")) {
        apply_bulk_prefix();
    }
    ImGui::EndDisabled();
}

void MetadataEditor::draw_curve_list() {
    const std::vector<std::string>& names = list_names();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        const std::string label = (entries[i].dirty ? "* " : "  ") + names[i];
        // Labels may repeat after a rename of the path text; the index keeps items apart.
        ImGui::PushID(index);
        if (ImGui::Selectable(label.c_str(), index == selected)) {
            selected = index;
        }
        if (index == selected && scroll_to_selected) {
            ImGui::SetScrollHereY(0.5f);
        }
        ImGui::PopID();
    }
    // Good for one frame; left set, it would hold the list at the selection and defeat scrolling
    // by hand.
    scroll_to_selected = false;
}

void MetadataEditor::draw_detail_panel() {
    // Covers both no selection, which is negative, and an index past the end.
    if (selected < 0 || static_cast<std::size_t>(selected) >= entries.size()) {
        ImGui::TextDisabled("Select a curve to edit its metadata.");
        return;
    }
    CurveEntry& entry = entries[static_cast<std::size_t>(selected)];
    const float width = ImGui::GetContentRegionAvail().x;

    // Read-only fields that look like plain text but can be selected and copied.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0.0f, 0.0f));
    const ImVec4 clear(0.0f, 0.0f, 0.0f, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, clear);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, clear);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, clear);
    // InputText needs a writable string even when read-only, hence the local copies here and
    // below.
    std::string file = file_name(entry.path);
    ImGui::TextUnformatted("File:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(0.6f * width);
    ImGui::InputText("##file", &file, ImGuiInputTextFlags_ReadOnly);
    std::string original = entry.diff_serie->name;
    ImGui::TextUnformatted("Original name:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(0.6f * width);
    ImGui::InputText("##original", &original, ImGuiInputTextFlags_ReadOnly);
    // The counts must match the three colours and the one style variable pushed above, or the
    // clear style would leak into later widgets.
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar();
    ImGui::Separator();
    ImGui::Spacing();

    // Edited as a copy, so that the stored name changes only through rename, which also marks the
    // entry dirty.
    std::string display_name = entry.metadata->display_name;
    ImGui::SetNextItemWidth(0.6f * ImGui::GetContentRegionAvail().x);
    if (ImGui::InputText("Display Name", &display_name)) {
        rename(entry, display_name);
    }
    // The checkbox writes straight into the metadata, which leaves only the dirty mark to set.
    if (ImGui::Checkbox("Visible by default", &entry.metadata->visible)) {
        entry.dirty = true;
    }
    int weight = entry.metadata->display_weight;
    ImGui::SetNextItemWidth(100.0f);
    if (ImGui::InputInt("Display weight", &weight, 1, 10)) {
        set_weight(entry, weight);
    }
}

void MetadataEditor::draw_status_line() {
    ImGui::AlignTextToFramePadding();
    // The order of the branches matters: entries that await a repair or failed to save are dirty
    // as well, and the more specific message has to win.
    const std::size_t dirty = dirty_count();
    constexpr ImGuiColorEditFlags kSquare = ImGuiColorEditFlags_NoTooltip | ImGuiColorEditFlags_NoBorder;
    if (entries.empty()) {
        ImGui::TextDisabled("No curves loaded");
    } else if (!repairs.empty() || !save_failures.empty()) {
        // The dialogs list them; until they are answered nothing here is "saved".
        ImGui::ColorButton("##dirty_col", kUnsavedColor, kSquare);
        ImGui::SameLine();
        if (!repairs.empty() && !save_failures.empty()) {
            ImGui::TextColored(kUnsavedColor, "Not saved: %zu file%s awaiting repair, %zu file%s failed to save",
                               repairs.size(), plural(repairs.size()).c_str(), save_failures.size(),
                               plural(save_failures.size()).c_str());
        } else if (!repairs.empty()) {
            ImGui::TextColored(kUnsavedColor, "Not saved: %zu file%s awaiting repair", repairs.size(),
                               plural(repairs.size()).c_str());
        } else {
            ImGui::TextColored(kUnsavedColor, "Not saved: %zu file%s failed to save", save_failures.size(),
                               plural(save_failures.size()).c_str());
        }
    } else if (dirty > 0) {
        ImGui::ColorButton("##dirty_col", kUnsavedColor, kSquare);
        ImGui::SameLine();
        ImGui::TextColored(kUnsavedColor, "%zu curve%s with unsaved changes", dirty, plural(dirty).c_str());
    } else {
        ImGui::ColorButton("##saved_col", kSavedColor, kSquare);
        ImGui::SameLine();
        ImGui::TextColored(kSavedColor, "All changes saved");
    }
}

// Changes the name in memory only; the file keeps the old one until save(). The entry becomes
// dirty even if the new text equals the old.
void MetadataEditor::rename(CurveEntry& entry, const std::string& display_name) {
    entry.metadata->display_name = display_name;
    entry.dirty = true;
}

void MetadataEditor::set_weight(CurveEntry& entry, std::int32_t weight) {
    entry.metadata->display_weight = weight;
    // After the new weight is stored, both plots have to sort again or they would keep the old
    // order.
    diff_plot->sort_by_weight();
    up_plot->sort_by_weight();
    entry.dirty = true;
}

void MetadataEditor::apply_bulk_prefix() {
    // strnlen stops at the end of the buffer even if no terminator is found in it.
    const std::string prefix(bulk_prefix.data(), strnlen(bulk_prefix.data(), bulk_prefix.size()));
    if (prefix.empty()) {
        return;
    }
    for (CurveEntry& entry : entries) {
        // The prefix goes in front of the name currently shown, and names that already begin with
        // it are skipped: with "A-", "run" becomes "A-run" while "A-2" stays as it is.
        const std::string& current = entry.diff_serie->shown_name();
        if (current.compare(0, prefix.size(), prefix) != 0) {
            rename(entry, prefix + current);
        }
    }
}

// Returns a reference to the cache, which holds until a call made after entries were added
// rebuilds it.
const std::vector<std::string>& MetadataEditor::list_names() {
    // Paths never change and entries are only appended: the names change only with the count.
    if (list_names_.size() != entries.size()) {
        list_names_ = make_list_names(entries);
    }
    return list_names_;
}

std::size_t MetadataEditor::dirty_count() const {
    std::size_t count = 0;
    for (const CurveEntry& entry : entries) {
        count += entry.dirty ? 1 : 0;
    }
    return count;
}

namespace {

// These texts reach the user through save_failures, behind the name of the file they concern.
constexpr const char* kChangedSinceLoad =
    "the file is still being written (it changed since it was loaded); save again once its writer "
    "has finished";
constexpr const char* kChangedSinceOffer =
    "the file is still being written (it changed since the repair was offered); save again once "
    "its writer has finished";
constexpr const char* kChangedRecently =
    "the file is still being written (it has no end-of-stream sentinel and changed in the last "
    "few seconds); save again once its writer has finished";
constexpr const char* kNoLongerARecording =
    "the file was replaced by one that is not a version 2 tick recording";
constexpr const char* kStoppedAtUnknownCommand =
    "the tick stream stops at a damaged or unknown command, so no metadata can be stored behind it";

// Writes the footer of `entry` behind its sentinel in `file`, unless the file changed since it
// was read; afterwards the stamp is the file's own, so that this write does not count as a
// change.
Status write_footer(File& file, CurveEntry& entry) {
    FileStamp now;
    // Taken from the open descriptor and not from the path, so the stamp belongs to the very file
    // about to be written, even if the path now leads to another.
    std::error_code error = stamp_of(file.fd(), now);
    if (error) {
        return Status::failure(error);
    }
    if (now != entry.file.stamp) {
        return Status::failure(kChangedSinceLoad);
    }
    if (entry.file.ending.kind != StreamEnding::Kind::Sentinel) {
        return Status::failure(from_errno(EINVAL));  // callers repair or refuse such files first
    }
    error = write_metadata(file, entry.file.header, entry.file.ending.position, *entry.metadata);
    // The stamp is renewed only after a successful write. After a failure the old one stays, so a
    // file altered halfway can be noticed and read again by the next save.
    if (!error) {
        error = stamp_of(file.fd(), entry.file.stamp);
    }
    return error ? Status::failure(error) : Status();
}

}  // namespace

// Saves every entry, dirty or not, and goes on after a failure. Both lists are emptied first
// because this pass judges each file afresh.
void MetadataEditor::save() {
    repairs.clear();
    save_failures.clear();
    // One time for the whole pass, so that "recently modified" means the same for every file.
    const auto now = std::chrono::system_clock::now();
    const std::vector<std::string>& names = list_names();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        CurveEntry& entry = entries[i];
        const Status saved = save_entry(static_cast<std::int32_t>(i), now);
        if (!saved.ok()) {
            save_failures.push_back(names[i] + ": " + saved.message());
            entry.dirty = true;  // not on disk, whether edited or not
        }
    }
}

// Succeeds both when the footer was written and when a repair was merely queued; in the second
// case the entry stays dirty and is listed in repairs. The checks run from the stamp through the
// ending of the stream to the write, so nothing is opened for writing before they pass.
Status MetadataEditor::save_entry(std::int32_t index, std::chrono::system_clock::time_point now) {
    CurveEntry& entry = entries[static_cast<std::size_t>(index)];
    FileStamp stamp;
    if (const std::error_code error = stamp_of(entry.path, stamp)) {
        return Status::failure(error);
    }
    // Sentinel position and footer as loaded may be stale: a writer appended, someone else
    // saved or replaced the file. Read them again before writing anything.
    const bool changed = stamp != entry.file.stamp;
    if (changed) {
        bool settled = false;
        if (const std::error_code error = reread_file(entry.path, entry.file, settled)) {
            return Status::failure(error);
        }
        // A file that does not hold still while being read again counts as still being written.
        if (!settled) {
            return Status::failure(kChangedSinceLoad);
        }
        // The path may now lead to a different kind of file, whose header has no field for a
        // footer.
        if (!entry.file.header.has_footer_field()) {
            return Status::failure(kNoLongerARecording);
        }
    }
    if (entry.file.ending.repairable()) {
        // A sentinel written under a live writer would end up inside its stream.
        if (changed) {
            return Status::failure(kChangedSinceLoad);
        }
        // Catches a writer that has merely paused: the stamp still matches, but the last change is
        // too fresh to take the stream for finished.
        if (entry.file.stamp.recently_modified(now)) {
            return Status::failure(kChangedRecently);
        }
        // The offer carries the stamp it was based on, since the user may answer much later;
        // repair_entry refuses if the file has changed by then.
        repairs.push_back({index, entry.file.stamp});
        entry.dirty = true;  // its footer waits for the repair
        return {};
    }
    // A stream that stopped at an unknown command has no place for a footer that a reader
    // would find: tell the user instead of showing it as saved.
    if (entry.file.ending.kind == StreamEnding::Kind::Unreadable) {
        return Status::failure(kStoppedAtUnknownCommand);
    }
    // The checks above went by path and took time. write_footer compares the stamp once more on
    // the opened file and so notices a change made in between.
    File file(entry.path);
    if (const std::error_code error = file.open(access::ReadWrite)) {
        return Status::failure(error);
    }
    Status written = write_footer(file, entry);
    if (written.ok()) {
        entry.dirty = false;
    }
    return written;
}

// Carries out one offer after the user agreed: proves that the file is still the one offered,
// appends the sentinel if it is still lacking, then writes the footer as save_entry does.
Status MetadataEditor::repair_entry(const RepairItem& item,
                                    std::chrono::system_clock::time_point now) {
    CurveEntry& entry = entries[static_cast<std::size_t>(item.index)];
    File file(entry.path);
    std::error_code error = file.open(access::ReadWrite);
    FileStamp opened;
    // Taken before the file is read again by path, so that the two stamps can show whether both
    // refer to the same unchanged file.
    if (!error) {
        error = stamp_of(file.fd(), opened);
    }
    if (error) {
        return Status::failure(error);
    }
    // The place of the sentinel comes from the file as it is now, never from what was loaded:
    // a stream that grew meanwhile must not be cut back.
    bool settled = false;
    if ((error = reread_file(entry.path, entry.file, settled))) {
        return Status::failure(error);
    }
    // Three states have to agree: the file as opened, as just read and as offered. A writer that
    // resumed at any point in between makes one of them differ.
    if (!settled || entry.file.stamp != opened || opened != item.stamp) {
        return Status::failure(kChangedSinceOffer);
    }
    if (!entry.file.header.has_footer_field()) {
        return Status::failure(kNoLongerARecording);
    }
    if (entry.file.ending.repairable()) {
        if (entry.file.stamp.recently_modified(now)) {
            return Status::failure(kChangedRecently);
        }
        const std::optional<std::int64_t> position =
            entry.file.ending.repair_position(entry.file.header);
        // The position must lie behind the start of the file and not beyond its end. In a file of
        // 1000 bytes, 1000 is accepted and appends, while 0 and 1001 are refused.
        if (!position || *position <= 0 || *position > entry.file.stamp.size) {
            return Status::failure(from_errno(EINVAL));
        }
        if ((error = write_sentinel(file, *position))) {
            return Status::failure(error);
        }
        // write_footer turns down an ending other than a sentinel and a stamp that differs from
        // the file's, so both are brought up to date after the sentinel is written.
        entry.file.ending = {StreamEnding::Kind::Sentinel, *position};
        // The sentinel is this repair's own change.
        if ((error = stamp_of(file.fd(), entry.file.stamp))) {
            return Status::failure(error);
        }
    } else if (entry.file.ending.kind == StreamEnding::Kind::Unreadable) {
        return Status::failure(kStoppedAtUnknownCommand);
    }
    // A stream that has its sentinel needs only the footer.
    Status written = write_footer(file, entry);
    if (written.ok()) {
        entry.dirty = false;
    }
    return written;
}

// Tries each offer on its own, so one failure does not hold up the rest. Failures move to
// save_failures, whose dialog has its turn once repairs is empty.
void MetadataEditor::repair_and_save() {
    const auto now = std::chrono::system_clock::now();
    const std::vector<std::string>& names = list_names();
    for (const RepairItem& item : repairs) {
        const Status repaired = repair_entry(item, now);
        if (!repaired.ok()) {
            save_failures.push_back(names[static_cast<std::size_t>(item.index)] + ": " +
                                    repaired.message());
            entries[static_cast<std::size_t>(item.index)].dirty = true;
        }
    }
    // Emptied whatever the outcome, after the loop that iterates over it; entries left here would
    // bring the repair dialog back.
    repairs.clear();
}

}  // namespace quorl
