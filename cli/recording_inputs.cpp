/*
 * Expands command-line paths into a list of tick files, runs a callback over them with a progress
 * display, and holds the option readers and text formatters used around that. for_each_input
 * drives the work: it takes the list from collect_inputs, prints the path problems first, then
 * hands over the files one at a time and folds both kinds of failure into one result. The option
 * readers return their failures as text in `error`, so the caller decides when to print them and
 * stop.
 */
#include "recording_inputs.h"

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

namespace quorl::cli {

namespace fs = std::filesystem;

Inputs collect_inputs(const std::vector<std::string>& paths) {
    Inputs inputs;
    std::set<std::string> seen;
    // Duplicates are found by path text, not by file identity: "dir" and "dir/a.tick" yield a.tick
    // once, while "a.tick" and "./a.tick" count as two files.
    auto add = [&](const std::string& file) {
        if (seen.insert(file).second) {
            inputs.files.push_back(file);
        }
    };
    for (const std::string& path : paths) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        // Tested before `error`, which a missing path can set as well; the other order would
        // replace this wording with the system's.
        if (status.type() == fs::file_type::not_found) {
            inputs.problems.push_back(path + ": no such file or folder");
        } else if (error) {
            inputs.problems.push_back(path + ": " + error.message());
        } else if (fs::is_directory(status)) {
            std::vector<std::string> found;
            fs::directory_iterator entries(path, error);
            for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
                // Kept apart from `error`, so that an entry whose type cannot be read is skipped
                // instead of ending the listing.
                std::error_code entry_error;
                if (entries->is_regular_file(entry_error) &&
                    entries->path().extension() == ".tick") {
                    found.push_back((fs::path(path) / entries->path().filename()).string());
                }
            }
            // Set by a failed open or a failed step. Names found before the failure are dropped,
            // so a folder is read whole or reported as a problem.
            if (error) {
                inputs.problems.push_back(path + ": cannot list the folder: " + error.message());
                continue;
            }
            if (found.empty()) {
                inputs.problems.push_back(path + ": no .tick file in this folder");
            }
            // Directory order is unspecified. The sort compares characters, so run_10.tick comes
            // before run_2.tick.
            std::sort(found.begin(), found.end());
            std::for_each(found.begin(), found.end(), add);
        } else {
            add(path);
        }
    }
    return inputs;
}

void declare_paths(argparse::ArgumentParser& command) {
    command.add_argument("paths")
        .help("tick files, or folders whose .tick files are read (sorted by name)")
        .metavar("PATH")
        .nargs(argparse::nargs_pattern::at_least_one);
}

void complain(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "quorl %s: %s\n", command.c_str(), message.c_str());
}

bool for_each_input(
    const argparse::ArgumentParser& command, const std::string& name,
    const std::function<std::string(const std::string& path, Progress& progress)>& read_one) {
    const Inputs inputs = collect_inputs(command.get<std::vector<std::string>>("paths"));
    bool all_read = inputs.problems.empty();
    for (const std::string& problem : inputs.problems) {
        complain(name, problem);
    }
    Progress progress("quorl " + name);
    for (std::size_t i = 0; i < inputs.files.size(); ++i) {
        const std::string& path = inputs.files[i];
        std::error_code error;
        const auto size = fs::file_size(path, error);
        // A failed size query is not a problem in itself: -1 goes to the progress display and
        // read_one still runs, so the reason reported is the one it finds.
        progress.begin_file(i, inputs.files.size(), path,
                            error ? -1 : static_cast<std::int64_t>(size));
        const std::string problem = read_one(path, progress);
        if (!problem.empty()) {
            progress.clear();
            complain(name, path + ": " + problem);
            all_read = false;
        }
    }
    progress.clear();
    return all_read;
}

// An empty result means absent or unreadable, and only `error` tells them apart. It is not touched
// on success or absence, so the caller must pass it in empty.
std::optional<std::int64_t> duration_option(const argparse::ArgumentParser& command,
                                            const char* option, std::string& error) {
    const auto text = command.present(option);
    if (!text) {
        return std::nullopt;
    }
    std::int64_t ns = 0;
    if (std::string problem = parse_duration(*text, ns); !problem.empty()) {
        error = std::string(option) + ": " + problem;
        return std::nullopt;
    }
    return ns;
}

void declare_over(argparse::ArgumentParser& command) {
    command.add_argument("--over")
        .help(
            "a cycle is over when its jitter exceeds the nominal period by more than this: a share "
            "of the period (10%) or a time (200us)")
        .metavar("MARGIN")
        .default_value(std::string("10%"))
        .nargs(1);
}

// Returns a margin even on failure, so check `error` before using it. The command must have gone
// through declare_over, whose default makes the option readable when the user leaves it out.
OverMargin over_option(const argparse::ArgumentParser& command, std::string& error) {
    OverMargin margin;
    if (std::string problem = parse_over_margin(command.get<std::string>("--over"), margin);
        !problem.empty()) {
        error = "--over: " + problem;
    }
    return margin;
}

std::string describe_stream_end(const StreamStop& stop) {
    const std::string at = "at byte " + std::to_string(stop.position);
    switch (stop.end) {
        case StreamEnd::Sentinel:
            return "complete";
        case StreamEnd::NoSentinel:
            return "no end-of-stream mark after byte " + std::to_string(stop.position) +
                   ": still being written, or its writer died";
        case StreamEnd::UnknownCommand: {
            char word[16];
            // Eight digits with leading zeros: 0x1f prints as 0000001f.
            std::snprintf(word, sizeof word, "%08x", stop.word);
            return "stopped at an unknown command word " + std::string(word) + " " + at +
                   ": what follows cannot be read";
        }
        case StreamEnd::CutRecord:
            return "cut inside a record " + at + ": its writer died while writing";
        case StreamEnd::ReadError:
            return "read error " + at + ": " + stop.error.message();
    }
    return "";
}

std::string format_utc(std::int64_t ns_since_epoch) {
    // Whole seconds rounded down, so that times before 1970 keep a positive fraction.
    std::int64_t seconds = ns_since_epoch / 1'000'000'000;
    std::int64_t fraction = ns_since_epoch % 1'000'000'000;
    // Division truncates toward zero, so -1 ns gives second 0 and fraction -1; the correction
    // makes that second -1 and fraction 999999999, shown as 1969-12-31 23:59:59.999.
    if (fraction < 0) {
        fraction += 1'000'000'000;
        --seconds;
    }
    const time_t time = static_cast<time_t>(seconds);
    struct tm calendar {};
    char text[64];
    if (gmtime_r(&time, &calendar) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &calendar) == 0) {
        return std::to_string(ns_since_epoch) + " ns since 1970";
    }
    char full[96];
    // Milliseconds are cut, not rounded: a fraction of 999999999 prints .999 and never has to
    // carry into the seconds already formatted.
    std::snprintf(full, sizeof full, "%s.%03d UTC", text, static_cast<int>(fraction / 1'000'000));
    return full;
}

}  // namespace quorl::cli
