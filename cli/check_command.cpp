// quorl check: the gate a CI job runs after a test drive. Every recording is held against the
// limits given; the exit status says whether all of them hold.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "analysis/recording_stats.h"
#include "commands.h"
#include "recording_inputs.h"

namespace quorl::cli {

namespace {

// Turns the command line into a set of limits, analyses each input against them and folds the
// outcomes into one exit status. read_limits fills Limits before a file is opened, because the
// chosen percentile has to be requested from the analysis in advance. For each recording,
// run_check passes the series to check_series, which sorts each figure into one of two lists,
// violations or held, and then prints from those lists. Two flags declared outside the per-file
// callback carry the result across files.
constexpr const char* kName = "check";

// An empty optional means that the limit was not asked for and its check is skipped. Once
// read_limits succeeds, at least one of max_jitter, max_up and max_over is set.
struct Limits {
    std::optional<std::int64_t> max_jitter;
    std::optional<std::int64_t> max_up;
    std::optional<double> percentile;  // none: the limits apply to the maximum
    std::optional<std::uint64_t> max_over;
    OverMargin over;
};

// Reads the options; a message when they cannot be used.
std::string read_limits(const argparse::ArgumentParser& command, Limits& limits) {
    std::string error;
    // The three reads share one error text, and each later one runs only while it is empty, so the
    // first bad option is the one reported.
    limits.max_jitter = duration_option(command, "--max-jitter", error);
    if (error.empty()) {
        limits.max_up = duration_option(command, "--max-up", error);
    }
    if (error.empty()) {
        limits.over = over_option(command, error);
    }
    if (!error.empty()) {
        return error;
    }
    if (const auto text = command.present("--percentile")) {
        double percent = 0;
        // from_chars stops at the first character it cannot use, so the end is compared as well:
        // "99.9%" parses as 99.9 but is refused for the leftover sign. The range test is a negated
        // "inside" test because "nan" parses too and fails every comparison.
        const auto [end, code] =
            std::from_chars(text->data(), text->data() + text->size(), percent);
        if (code != std::errc() || end != text->data() + text->size() ||
            !(percent > 0 && percent <= 100)) {
            return "--percentile: '" + *text +
                   "' is not a percentile: give a number above 0 and up to 100, e.g. 99.9";
        }
        limits.percentile = percent;
    }
    if (const auto text = command.present("--max-over")) {
        std::uint64_t count = 0;
        // An unsigned from_chars takes no minus sign, so "-1" is refused, as are "1.5" (text left
        // over) and a count too large for 64 bits.
        const auto [end, code] = std::from_chars(text->data(), text->data() + text->size(), count);
        if (code != std::errc() || end != text->data() + text->size()) {
            return "--max-over: '" + *text +
                   "' is not a number of cycles: give a whole number, e.g. 0";
        }
        limits.max_over = count;
    }
    // --percentile and the --over margin only modify other limits, so giving them alone is a usage
    // error, not a check that passes trivially.
    if (!limits.max_jitter && !limits.max_up && !limits.max_over) {
        return "nothing to check: give --max-jitter, --max-up or --max-over";
    }
    return {};
}

std::string percentile_name(double percent) {
    // %g drops trailing zeros: 99.9 becomes "p99.9" and 50 becomes "p50".
    char text[32];
    std::snprintf(text, sizeof text, "p%g", percent);
    return text;
}

// Holds one series against its limit; adds a text per violation.
void check_series(const char* label, const SeriesSummary& series, std::int64_t limit,
                  const Limits& limits, std::vector<std::string>& violations,
                  std::vector<std::string>& held) {
    // A series without values counts as a violation, so a recording too short to measure cannot
    // pass the gate.
    if (series.count == 0) {
        violations.push_back(
            std::string("no ") + label + " value to check" +
            (std::string(label) == "jitter" ? " (fewer than two cycles)" : " (no complete cycle)"));
        return;
    }
    const bool at_percentile = limits.percentile.has_value();
    const std::string figure = at_percentile ? percentile_name(*limits.percentile) : "max";
    // extra.front() relies on run_check having requested this percentile as the only extra one.
    const std::int64_t value = at_percentile ? series.extra.front() : series.max;
    const std::string text =
        std::string(label) + " " + figure + " " + format_ns(static_cast<double>(value));
    // The limit itself is still allowed: a maximum of exactly 1.5 ms holds against --max-jitter
    // 1.5ms.
    if (value > limit) {
        std::string violation =
            text + " exceeds the limit " + format_ns(static_cast<double>(limit));
        // Only the maximum belongs to one moment in the recording; a percentile has no time to
        // report.
        if (!at_percentile) {
            violation +=
                ", at " + format_ns(static_cast<double>(series.max_at)) + " after the start";
        }
        violations.push_back(violation);
    } else {
        held.push_back(text + " <= " + format_ns(static_cast<double>(limit)));
    }
}

}  // namespace

// The option names here must stay the same as the strings read_limits looks up.
void declare_check(argparse::ArgumentParser& command) {
    command.add_epilog(
        "Durations take a unit: ns, us, ms or s (1.5ms, 200us, 2 ms). Without --percentile the "
        "limits "
        "apply to the maximum. Exit status: 0 when every recording holds, 1 when one does not "
        "(each "
        "violation is printed with the file, the figure, the limit, the value and when it "
        "happened), "
        "2 for bad usage or input that cannot be read.");
    declare_paths(command);
    command.add_argument("--max-jitter")
        .help("the largest jitter (start to start) allowed, e.g. 1.5ms")
        .metavar("DURATION");
    command.add_argument("--max-up")
        .help("the largest up time (start to end) allowed")
        .metavar("DURATION");
    command.add_argument("--percentile")
        .help("apply the limits to this percentile instead of the maximum, e.g. 99.9")
        .metavar("P");
    command.add_argument("--max-over")
        .help("the most cycles allowed over the nominal period by more than the --over margin")
        .metavar("N");
    declare_over(command);
}

int run_check(const argparse::ArgumentParser& command) {
    Limits limits;
    if (const std::string error = read_limits(command, limits); !error.empty()) {
        complain(kName, error);
        return kExitUsage;
    }
    AnalysisOptions options;
    options.read_ahead = true;  // the reads and the analysis on several cores
    options.over = limits.over;
    // Must come before the analysis, since check_series reads the percentile from its results.
    if (limits.percentile) {
        options.extra_percentiles.push_back(*limits.percentile);
    }

    bool failed = false;
    bool unusable = false;
    const bool all_read =
        for_each_input(command, kName, [&](const std::string& path, Progress& progress) {
            // The options are shared by all files; only the progress callback is replaced for each
            // one.
            options.progress = progress.advancer();
            RecordingStats stats;
            const Status analysed = analyse_file(path, options, stats);
            if (!analysed.ok()) {
                return analysed.message();
            }
            std::string problem;
            progress.clear();
            // Both branches still check what was read. A read error is also returned as a problem,
            // while any other early end is only a warning and leaves the exit status alone.
            if (stats.stop.end == StreamEnd::ReadError) {
                // Checked up to the failure, and the run ends with the status of unreadable input.
                problem = describe_stream_end(stats.stop) + "; checked up to there";
            } else if (stats.stop.end != StreamEnd::Sentinel) {
                complain(kName,
                         path + ": " + describe_stream_end(stats.stop) + "; checked up to there");
            }
            std::vector<std::string> violations;
            std::vector<std::string> held;
            if (limits.max_jitter) {
                check_series("jitter", stats.jitter, *limits.max_jitter, limits, violations, held);
            }
            if (limits.max_up) {
                check_series("up time", stats.up, *limits.max_up, limits, violations, held);
            }
            if (limits.max_over) {
                // Without a period there is no count to compare. That is recorded as unusable
                // input, not as a violation, and the other limits are still reported.
                if (!stats.over.count) {
                    complain(
                        kName,
                        path + ": the stream carries no period, so --max-over cannot be checked");
                    unusable = true;
                } else {
                    const std::string text = std::to_string(*stats.over.count) + " cycles over " +
                                             format_ns(static_cast<double>(*stats.over.limit_ns)) +
                                             " (period + " + format_margin(limits.over) + ")";
                    // With --max-over 0, a count of 0 holds and a count of 1 fails.
                    if (*stats.over.count > *limits.max_over) {
                        violations.push_back(text + ", more than the " +
                                             std::to_string(*limits.max_over) + " allowed");
                    } else {
                        held.push_back(text);
                    }
                }
            }
            for (const std::string& violation : violations) {
                std::printf("%s: FAIL %s\n", path.c_str(), violation.c_str());
            }
            if (violations.empty()) {
                std::string summary;
                for (const std::string& text : held) {
                    summary += (summary.empty() ? "" : ", ") + text;
                }
                std::printf("%s: ok%s%s\n", path.c_str(), summary.empty() ? "" : ", ",
                            summary.c_str());
            }
            // Pushes out this file's result before the next analysis starts, even when standard
            // output is a pipe and therefore fully buffered.
            std::fflush(stdout);
            failed = failed || !violations.empty();
            return problem;
        });
    // Unusable input outranks a violation: if one file breaks a limit and another cannot be read,
    // the FAIL line is printed but the status is 2, not 1.
    if (!all_read || unusable) {
        return kExitUsage;
    }
    return failed ? kExitFailed : kExitOk;
}

}  // namespace quorl::cli
