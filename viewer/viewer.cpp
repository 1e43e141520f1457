#include "viewer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/file.h"
#include "core/parser.h"
#include "curve_color.h"
#include "file_state.h"
#include "analysis/metadata_footer.h"

namespace quorl {
namespace fs = std::filesystem;

namespace {

bool is_tick_file(const fs::path& path, const fs::file_status& status) {
    return fs::is_regular_file(status) && path.extension() == ".tick";
}

// Adds the .tick files directly inside `folder`; a folder that cannot be listed is reported
// and skipped, so the rest still loads.
void add_tick_files_of_folder(const std::string& folder, std::vector<std::string>& files) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code status_error;
        const fs::file_status status = entries->status(status_error);
        const fs::path name = entries->path().filename();
        if (!status_error && is_tick_file(name, status)) {
            files.push_back((fs::path(folder) / name).string());
        }
    }
    if (error) {
        std::printf("Cannot list %s: %s, skipping.\n", folder.c_str(), error.message().c_str());
    }
}

// Bytes a header takes up to and with its footer offset, given the names it holds.
std::int64_t header_length(const Parser& parser) {
    // Older headers have no footer offset.
    const std::int64_t fixed = header::kFixedSize - (parser.major() > 1 ? 0 : 8);
    return fixed + static_cast<std::int64_t>(parser.process().size() + parser.thread().size());
}

}  // namespace

Viewer::Viewer()
    : diff_plot("Times Diff", "jitter (ms)"), up_plot("Times Up", "up time (ms)"), editor(&diff_plot, &up_plot) {}

void Viewer::load_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    // Why a path gave no recording, for the message that replaces empty plots.
    std::string reasons;
    auto note = [&reasons](const std::string& reason) {
        reasons += (reasons.empty() ? "" : "\n") + reason;
    };
    for (const std::string& path : paths) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error && status.type() != fs::file_type::not_found) {
            std::printf("Cannot read %s: %s, skipping.\n", path.c_str(), error.message().c_str());
            note("cannot read " + path + ": " + error.message());
        } else if (fs::is_directory(status)) {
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
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    for (const std::string& file : files) {
        if (load_file(file) != 0) {
            migration_list.push_back(file);
        }
    }
    diff_plot.sort_by_weight();
    up_plot.sort_by_weight();
    if (diff_plot.series.empty()) {
        if (reasons.empty()) {
            if (files.empty()) {
                reasons = "no path given";
            } else if (!migration_list.empty()) {
                reasons = "the .tick files are of an older format and wait for conversion";
            } else {
                reasons = "none of the .tick files could be loaded";
            }
        }
        for (Plot* plot : {&diff_plot, &up_plot}) {
            plot->empty_message = "No recordings loaded\n" + reasons;
        }
    }
}

std::int32_t Viewer::load_file(const std::string& path) {
    auto file = std::make_unique<File>(path);
    if (const std::error_code error = file->open(access::Read)) {
        std::printf("Cannot open %s: %s, skipping.\n", path.c_str(), error.message().c_str());
        return 0;
    }
    const long file_size = file->size();
    // Taken before the parse: a file that grows meanwhile then differs at the next save.
    FileStamp stamp;
    if (const std::error_code error = stamp_of(file->fd(), stamp)) {
        std::printf("Cannot read %s: %s, skipping.\n", path.c_str(), error.message().c_str());
        return 0;
    }
    Parser parser(std::move(file));
    parser.load_header();
    // Fields of a header cut short are undefined: neither load nor offer such a file for
    // migration (an empty file would read as version 0).
    if (file_size < header_length(parser)) {
        std::printf("%s is shorter than its header, skipping.\n", path.c_str());
        return 0;
    }
    if (parser.major() <= 1) {
        return 2 - parser.major();
    }
    parser.print_header();
    if (!parser.load_samples()) {
        std::printf("Empty file, skipping.\n");
        return 0;
    }
    if (parser.footer_offset() > 0) {
        read_metadata(parser);
    }
    const ImVec4 color = next_curve_color();

    auto make_serie = [&](std::vector<Point> points) {
        auto serie = std::make_shared<Serie>(parser.name(), std::move(points), color);
        serie->display_name = parser.display_name();
        serie->weight = parser.display_weight();
        return serie;
    };
    auto diff_serie = make_serie(parser.generate_times_diff());
    diff_plot.add_serie(diff_serie, parser.begin(), parser.end(), parser.visible(), parser.diff_min(),
                        parser.diff_max());
    auto up_serie = make_serie(parser.generate_times_up());
    up_plot.add_serie(up_serie, parser.begin(), parser.end(), parser.visible(), parser.up_min(),
                      parser.up_max());

    editor.entries.push_back({path, copy_header(parser), parser.name(), std::move(diff_serie),
                              std::move(up_serie), parser.visible(), false, stamp});
    return 0;
}

bool Viewer::statistics_settled() const {
    // The first tab is the one shown after start-up.
    return diff_plot.stats_collected && !diff_plot.stats_running();
}

bool Viewer::view_settled() const {
    return diff_plot.settled() && up_plot.settled();
}

}  // namespace quorl
