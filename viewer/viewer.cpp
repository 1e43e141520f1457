/*
 * Turns paths into curves in two plots and keeps the plots, the editor entries, the list of
 * problems and the message for empty plots in step. start_loading sorts paths into files and
 * folders, queues the files on the loader and hands both lists to the follower. Results wait there
 * until take_loaded_files collects them, so curves appear when that is called, not when a file has
 * been read. One take_in places a finished load; the other swaps in the longer curves of a
 * followed file, found by the path in its editor entry. Nothing here locks this state, so calls
 * must stay on one thread.
 */
#include "viewer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "curve_color.h"
#include "core/log.h"

namespace quorl {
namespace fs = std::filesystem;

namespace {

// The extension is compared exactly: "run.TICK" fails, and so does a file named just ".tick",
// which counts as a name without an extension.
bool is_tick_file(const fs::path& path, const fs::file_status& status) {
    return fs::is_regular_file(status) && path.extension() == ".tick";
}

// Adds the .tick files directly inside `folder`; a folder that cannot be listed is reported
// and skipped, so the rest still loads.
void add_tick_files_of_folder(const std::string& folder, std::vector<std::string>& files) {
    std::error_code error;
    const std::vector<std::string> found = tick_files_in_folder(folder, error);
    // Inserted before the error is looked at, so names found before a listing broke off still
    // count.
    files.insert(files.end(), found.begin(), found.end());
    if (error) {
        log_message("Cannot list %s: %s, skipping.\n", folder.c_str(), error.message().c_str());
    }
}

}  // namespace

Viewer::Viewer()
    : diff_plot("Times Diff", "jitter (ms)"), up_plot("Times Up", "up time (ms)"), editor(&diff_plot, &up_plot) {}

void Viewer::start_loading(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    auto note = [this](const std::string& reason) {
        path_reasons_ += (path_reasons_.empty() ? "" : "\n") + reason;
    };
    for (const std::string& path : paths) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        // A missing path can set the error too; it is let through here to get its own "does not
        // exist" note below.
        if (error && status.type() != fs::file_type::not_found) {
            log_message("Cannot read %s: %s, skipping.\n", path.c_str(), error.message().c_str());
            note("cannot read " + path + ": " + error.message());
        } else if (fs::is_directory(status)) {
            folders.push_back(path);
            // The count before and after tells whether this folder gave anything, since files from
            // earlier paths are in the same list.
            const std::size_t before = files.size();
            add_tick_files_of_folder(path, files);
            if (files.size() == before) {
                note("no .tick file in " + path);
            }
        } else if (is_tick_file(path, status)) {
            files.push_back(path);
        } else if (status.type() == fs::file_type::not_found) {
            note(path + " does not exist");
        } else {
            note(path + " is not a .tick file");
        }
    }
    // unique drops only neighbouring duplicates, so the sort must come first: b.tick, a.tick,
    // b.tick becomes a.tick, b.tick.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    // Stays true once a call has found a file, even if a later call finds none.
    files_found_ = files_found_ || !files.empty();
    loader_.add(files, true);
    follower_.watch(folders, files);
    // Comes after the files are queued, so that a busy loader shows as "Loading recordings...".
    update_empty_message();
}

void Viewer::load_paths(const std::vector<std::string>& paths) {
    start_loading(paths);
    wait_for_loading();
}

void Viewer::wait_for_loading() {
    loader_.wait();
    take_loaded_files();
}

FileLoad Viewer::load_file(const std::string& path) {
    const std::atomic<bool> never{false};
    std::atomic<std::int64_t> bytes_read{0};
    LoadOutcome outcome = load_recording(path, never, bytes_read);
    const FileLoad result{outcome.status, outcome.major};
    // An older file is reported through the result alone; take_in would put it on migration_list.
    if (outcome.status != LoadStatus::OlderFormat) {
        take_in(outcome);
    }
    update_empty_message();
    return result;
}

void Viewer::take_loaded_files() {
    for (CurveGrowth& growth : follower_.take_growth()) {
        take_in(growth);
    }
    // Recordings that appeared in the folders given (a recorder started a new one), or that
    // held no cycle yet and grew: read like the others, joining the plots at the end.
    const std::vector<std::string> appeared = follower_.take_new_files();
    if (!appeared.empty()) {
        files_found_ = true;
        loader_.add(appeared, false);
    }
    std::vector<LoadOutcome> outcomes = loader_.take_finished();
    if (outcomes.empty()) {
        return;
    }
    // One outcome that asks for sorting is enough to sort both plots, once, after the whole batch
    // is in.
    bool sort = false;
    for (LoadOutcome& outcome : outcomes) {
        take_in(outcome);
        sort = sort || outcome.sort_by_weight;
    }
    // Files given at start-up are shown by weight, equal weights in name order; a file
    // migrated later joins at the end.
    if (sort) {
        diff_plot.sort_by_weight();
        up_plot.sort_by_weight();
    }
    update_empty_message();
}

void Viewer::take_in(LoadOutcome& outcome) {
    switch (outcome.status) {
        case LoadStatus::Cancelled:
            return;
        case LoadStatus::OlderFormat:
            migration_list.push_back(outcome.path);
            return;
        case LoadStatus::Skipped:
            set_problem(outcome.path, outcome.reason);
            if (outcome.may_grow) {
                follower_.retry_when_grown(outcome.path);
            }
            return;
        case LoadStatus::Loaded:
            break;
    }
    // The members of the recording are moved out from here on, so the outcome's recording is spent
    // afterwards.
    LoadedRecording& loaded = *outcome.recording;
    // Replaces what an earlier read of the same file said (it held no cycle yet).
    set_problem(outcome.path, outcome.reason);
    // Drawn once and given to both series, so a recording has the same color in both plots.
    // Skipped files return earlier and use up no color.
    const ImVec4 color = next_curve_color();
    loaded.diff_serie->color = color;
    loaded.up_serie->color = color;
    const bool visible = loaded.metadata->visible;
    diff_plot.add_serie(loaded.diff_serie, loaded.begin, loaded.end, visible, loaded.diff_range.min,
                        loaded.diff_range.max);
    up_plot.add_serie(loaded.up_serie, loaded.begin, loaded.end, visible, loaded.up_range.min, loaded.up_range.max);
    if (loaded.follow) {
        follower_.add(std::move(loaded.follow));
    }
    // The clock axis runs from the earliest start among the recordings.
    const std::int64_t start = loaded.file.header.start;
    // The first recording sets the start whatever value was there, so this must run before the
    // entry is added. Starts of 500, 300 and 400 give 500, 300 and 300. Both plots are set
    // together, so comparing with one is enough.
    if (editor.entries.empty() || start < diff_plot.clock_start_ns) {
        diff_plot.clock_start_ns = start;
        up_plot.clock_start_ns = start;
    }
    editor.entries.push_back({outcome.path, std::move(loaded.file), std::move(loaded.name),
                              std::move(loaded.diff_serie), std::move(loaded.up_serie),
                              std::move(loaded.metadata), false});
}

void Viewer::take_in(CurveGrowth& growth) {
    set_problem(growth.path, growth.stream_problem);
    if (growth.finished) {
        log_message("%s: no longer followed: %s\n", growth.path.c_str(),
                    growth.stream_problem.empty() ? "its stream ended" : growth.stream_problem.c_str());
    }
    // Growth can carry just a changed problem or the end of the stream, which is handled above.
    if (!growth.curves.jitter) {
        return;
    }
    const auto entry = std::find_if(editor.entries.begin(), editor.entries.end(),
                                    [&](const CurveEntry& e) { return e.path == growth.path; });
    if (entry == editor.entries.end()) {
        return;
    }
    // What the user set on the shown curves stays.
    for (auto [shown, grown] : {std::pair{entry->diff_serie.get(), growth.curves.jitter.get()},
                                std::pair{entry->up_serie.get(), growth.curves.up_time.get()}}) {
        grown->color = shown->color;
        grown->metadata = shown->metadata;
    }
    // The old series names the one to replace, so the entry must hold it until both plots have
    // switched; its pointers are moved over only afterwards.
    diff_plot.replace_serie(*entry->diff_serie, growth.curves.jitter, growth.end, growth.diff_range.min,
                            growth.diff_range.max);
    up_plot.replace_serie(*entry->up_serie, growth.curves.up_time, growth.end, growth.up_range.min,
                          growth.up_range.max);
    entry->diff_serie = std::move(growth.curves.jitter);
    entry->up_serie = std::move(growth.curves.up_time);
}

// Keeps at most one problem per path: a new reason overwrites the old one in place, and an empty
// reason removes the entry.
void Viewer::set_problem(const std::string& path, const std::string& reason) {
    const auto listed =
        std::find_if(problems.begin(), problems.end(), [&](const LoadProblem& p) { return p.path == path; });
    if (reason.empty()) {
        if (listed != problems.end()) {
            problems.erase(listed);
        }
    } else if (listed != problems.end()) {
        listed->reason = reason;
    } else {
        problems.push_back({path, reason});
    }
}

void Viewer::follow_now() {
    // The check comes first, so that what it finds can be collected by the call after it.
    follower_.check_now();
    take_loaded_files();
}

bool Viewer::loading() const { return loader_.busy(); }

void Viewer::update_empty_message() {
    std::string message;
    // Looking at one plot is enough, because take_in adds a series to both.
    if (diff_plot.series.empty()) {
        if (loader_.busy()) {
            message = "Loading recordings...";
        } else {
            std::string reasons = path_reasons_;
            for (const LoadProblem& problem : problems) {
                reasons += (reasons.empty() ? "" : "\n") + problem.path + ": " + problem.reason;
            }
            if (reasons.empty()) {
                // Reached only when no path or file gave a reason. Files found but all waiting for
                // migration, for example, give the "older format" text.
                reasons = !files_found_             ? "no path given"
                          : !migration_list.empty() ? "the .tick files are of an older format and wait for conversion"
                                                    : "none of the .tick files could be loaded";
            }
            message = "No recordings loaded\n" + reasons;
        }
    }
    // With curves shown the message is empty, which clears an earlier one.
    diff_plot.empty_message = message;
    up_plot.empty_message = message;
}

bool Viewer::statistics_settled() const {
    if (loader_.busy()) {
        return false;
    }
    // The first tab is the one shown after start-up; without curves there is nothing to wait for.
    return diff_plot.series.empty() || (diff_plot.stats_collected() && !diff_plot.stats_running());
}

bool Viewer::statistics_computing() const {
    return diff_plot.stats_running();
}

bool Viewer::view_settled() const {
    return diff_plot.settled() && up_plot.settled() && histogram.settled();
}

}  // namespace quorl
