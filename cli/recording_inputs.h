#pragma once

#include <argparse/argparse.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/recording_stats.h"
#include "progress.h"

// What the analysing commands (stats, check, hist) share: turning the command line's paths into
// tick files, reading each once with a progress line, and the texts that describe a recording.
namespace quorl::cli {

// The files that the command line names: a file as given (whatever its name: its content
// decides), and for a folder the *.tick files directly inside it, sorted by name. Paths keep
// their order; a file named twice is read once.
struct Inputs {
    std::vector<std::string> files;
    // One text per path that gave no file: "PATH: reason".
    std::vector<std::string> problems;
};
Inputs collect_inputs(const std::vector<std::string>& paths);

// Declares the positional PATH arguments of a command.
void declare_paths(argparse::ArgumentParser& command);

// Reads every file of the command's paths with `read_one(path, progress)`, which returns why a
// file cannot be read (empty when it was); it reports its reading to `progress` and clears it
// before it prints. Problems go to standard error as "quorl COMMAND: PATH: reason". Returns
// false when any path or file could not be read.
bool for_each_input(
    const argparse::ArgumentParser& command, const std::string& name,
    const std::function<std::string(const std::string& path, Progress& progress)>& read_one);

// Prints "quorl COMMAND: message" on standard error.
void complain(const std::string& command, const std::string& message);

// A duration option ("--max-jitter 1.5ms"); empty when absent. Sets `error` when present but
// not a duration.
std::optional<std::int64_t> duration_option(const argparse::ArgumentParser& command,
                                            const char* option, std::string& error);
// The --over margin (default 10% of the period); sets `error` when it cannot be read.
OverMargin over_option(const argparse::ArgumentParser& command, std::string& error);
// Declares --over.
void declare_over(argparse::ArgumentParser& command);

// How the stream ended, for people: "complete", "no end-of-stream mark (...)", ...
std::string describe_stream_end(const StreamStop& stop);
// "2024-01-31 23:59:59.250 UTC".
std::string format_utc(std::int64_t ns_since_epoch);

}  // namespace quorl::cli
