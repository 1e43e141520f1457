#include "command_line.h"

#include <glob.h>

#include <argparse/argparse.hpp>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/version.h"

namespace fs = std::filesystem;

namespace quorl::app {
namespace {

// A path that is there but cannot be examined (no permission, a loop of links, a name too
// long) ends the start-up like a missing one, with the system's reason.
void report_unreadable(const std::string& path, const std::error_code& error) {
    std::fprintf(stderr, "Error: cannot read '%s': %s\n", path.c_str(), error.message().c_str());
}

// The subdirectory of `folder` with the greatest last-write time (links followed, hidden
// names included); on equal times the one listed first. Reports and returns nothing when
// there is none or the folder cannot be read.
std::optional<std::string> latest_subdirectory(const std::string& written) {
    const std::string folder = written.empty() ? "." : written;
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (error && status.type() != fs::file_type::not_found) {
        report_unreadable(folder, error);
        return std::nullopt;
    }
    if (!fs::is_directory(status)) {
        std::fprintf(stderr, "Error: '--latest' argument '%s' is not a directory\n",
                     folder.c_str());
        return std::nullopt;
    }

    fs::directory_iterator entries(folder, error);
    std::optional<fs::path> chosen;
    fs::file_time_type newest{};
    // An increment that fails sets `error` and ends the iteration.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::directory_entry& entry = *entries;
        // A dangling link, or an entry that vanished or cannot be examined, is no directory
        // to open; it must not keep the others from being chosen.
        std::error_code entry_error;
        if (!entry.is_directory(entry_error)) {
            continue;
        }
        const fs::file_time_type time = entry.last_write_time(entry_error);
        if (entry_error) {
            continue;
        }
        if (!chosen || time > newest) {
            chosen = entry.path();
            newest = time;
        }
    }
    if (error) {
        report_unreadable(folder, error);
        return std::nullopt;
    }
    if (!chosen) {
        std::fprintf(stderr, "Error: no subdirectories found in '%s'\n", folder.c_str());
        return std::nullopt;
    }
    std::printf("--latest: loading '%s'\n", chosen->c_str());
    return chosen->string();
}

// Every input through glob (tilde expansion; a pattern matching nothing stays as written),
// results in glob's order, inputs in command-line order.
std::vector<std::string> expand_inputs(const std::vector<std::string>& inputs) {
    std::vector<std::string> paths;
    for (const std::string& input : inputs) {
        glob_t matches{};
        if (::glob(input.c_str(), GLOB_TILDE | GLOB_NOCHECK, nullptr, &matches) == 0) {
            for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
                paths.emplace_back(matches.gl_pathv[i]);
            }
        }
        ::globfree(&matches);
    }
    return paths;
}

// True when every path exists (links followed); otherwise the first one that does not is
// reported.
bool all_exist(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (status.type() == fs::file_type::not_found) {
            std::fprintf(stderr, "Error: '%s' does not exist\n", path.c_str());
            return false;
        }
        if (error) {
            report_unreadable(path, error);
            return false;
        }
    }
    return true;
}

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv) {
    // -h and -v print and end the process inside parse_args, as argparse does by default.
    argparse::ArgumentParser parser("quorl_gui", quorl::version());
    parser.add_argument("inputs")
        .help("files (.tick), folders, or glob patterns — defaults to current directory")
        .nargs(argparse::nargs_pattern::any);
    parser.add_argument("--latest")
        .help(
            "open the most recently modified subdirectory in the given folder (default: "
            "current directory)")
        .metavar("FOLDER")
        .nargs(0, 1)
        .default_value(std::string{});
    parser.add_argument("--follow")
        .help(
            "extend the curves of recordings that are still being written as their files grow "
            "(checked about once a second; also in the Settings menu)")
        .flag();
    parser.add_argument("--screenshot")
        .help(
            "draw the window until the recordings are read and shown with their statistics "
            "(at most 10 s after reading), write it to PATH as a PNG image and exit")
        .metavar("PATH");
    parser.add_argument("--frame-times")
        .help(
            "print a line per drawn frame with its CPU time (main thread, whole process) and "
            "wall time in ms")
        .flag();

    try {
        parser.parse_args(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n%s\n", error.what(), parser.help().str().c_str());
        return {std::nullopt, 1};
    }

    Options options;
    if (parser.is_used("--latest")) {
        std::optional<std::string> folder =
            latest_subdirectory(parser.get<std::string>("--latest"));
        if (!folder) {
            return {std::nullopt, 1};
        }
        options.paths = {*folder};
    } else {
        const auto inputs = parser.get<std::vector<std::string>>("inputs");
        options.paths = inputs.empty() ? std::vector<std::string>{"."} : expand_inputs(inputs);
    }
    if (!all_exist(options.paths)) {
        return {std::nullopt, 1};
    }
    options.follow = parser.get<bool>("--follow");
    if (auto screenshot = parser.present("--screenshot")) {
        options.screenshot = *screenshot;
    }
    options.frame_times = parser.get<bool>("--frame-times");
    return {std::move(options), 0};
}

}  // namespace quorl::app
