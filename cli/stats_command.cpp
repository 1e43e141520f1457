// quorl stats: the figures of each recording, as text for people or as one JSON document.
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/recording_stats.h"
#include "commands.h"
#include "recording_inputs.h"

namespace quorl::cli {

namespace {

constexpr const char* kName = "stats";

// A series without values shows "-", so that its figures are not mistaken for measurements. The
// conversion to double is exact up to 2^53 ns, about 104 days.
std::string figure(const SeriesSummary& series, std::int64_t value) {
    return series.count > 0 ? format_ns(static_cast<double>(value)) : "-";
}

std::string figure(const SeriesSummary& series, double value) {
    return series.count > 0 ? format_ns(value) : "-";
}

// The widths match the heading line that print_text prints itself; change both together or the
// columns drift apart.
void print_row(const char* label, const std::string& jitter, const std::string& up) {
    std::printf("  %-9s %14s %14s\n", label, jitter.c_str(), up.c_str());
}

void print_text(const RecordingStats& stats, const OverMargin& margin) {
    std::printf("%s\n", stats.name.c_str());
    std::printf("  file      %s\n", stats.path.c_str());
    std::printf("  task      %s / %s\n", stats.process.c_str(), stats.thread.c_str());
    std::printf("  start     %s, duration %s\n", format_utc(stats.start_ns).c_str(),
                format_ns(static_cast<double>(stats.duration_ns)).c_str());
    // The strings behind these c_str() calls are temporaries that live until the whole printf call
    // ends, so the pointers must not be stored for later use.
    std::printf("  period    %s, priority %s\n",
                stats.period_ns ? format_ns(static_cast<double>(*stats.period_ns)).c_str() : "none",
                stats.priority ? std::to_string(*stats.priority).c_str() : "none");
    std::printf("  cycles    %llu (%llu ticks)\n", static_cast<unsigned long long>(stats.cycles),
                static_cast<unsigned long long>(stats.ticks));
    std::printf("  stream    %s\n", describe_stream_end(stats.stop).c_str());

    const SeriesSummary& jitter = stats.jitter;
    const SeriesSummary& up = stats.up;
    std::printf("  %-9s %14s %14s\n", "", "jitter", "up");
    print_row("values", std::to_string(jitter.count), std::to_string(up.count));
    print_row("min", figure(jitter, jitter.min), figure(up, up.min));
    print_row("mean", figure(jitter, jitter.mean), figure(up, up.mean));
    print_row("max", figure(jitter, jitter.max), figure(up, up.max));
    print_row("max at", figure(jitter, jitter.max_at), figure(up, up.max_at));
    print_row("stddev", figure(jitter, jitter.stddev), figure(up, up.stddev));
    // Names and values are paired by index alone, so kSummaryPercentileNames and both percentile
    // arrays must keep the order of kSummaryPercentiles.
    for (std::size_t i = 0; i < kSummaryPercentiles.size(); ++i) {
        print_row(kSummaryPercentileNames[i], figure(jitter, jitter.percentiles[i]),
                  figure(up, up.percentiles[i]));
    }

    const OverCounts& over = stats.over;
    // limit_ns is read without a check of its own, so it must be set whenever count is. With a 1
    // ms period and the default 10% margin, the limit is 1.1 ms.
    if (over.count) {
        std::printf("  over      %llu cycles with jitter above %s (period + %s)\n",
                    static_cast<unsigned long long>(*over.count),
                    format_ns(static_cast<double>(*over.limit_ns)).c_str(),
                    format_margin(margin).c_str());
    } else {
        std::printf("  over      no period in the stream: overruns cannot be counted\n");
    }
    // threshold_ns must likewise accompany threshold_count. Unlike a missing period, a missing
    // threshold count prints no line at all.
    if (over.threshold_count) {
        std::printf("  threshold %llu cycles with jitter above the threshold %s\n",
                    static_cast<unsigned long long>(*over.threshold_count),
                    format_ns(static_cast<double>(*over.threshold_ns)).c_str());
    }
}

}  // namespace

void declare_stats(argparse::ArgumentParser& command) {
    command.add_epilog(
        "Per recording: jitter (start to start of consecutive cycles) and up time (start to end of "
        "a cycle) "
        "with min, mean, max and when it happened, standard deviation and percentiles p50 to "
        "p99.99 "
        "(nearest rank, within 0.1 % or 1 ns), and the cycles over the period and over the "
        "stream's "
        "threshold. A damaged file is analysed up to where its stream stops, and says so. "
        "Exit status: 0, or 2 when a path could not be read (the others are still reported).");
    declare_paths(command);
    declare_over(command);
    command.add_argument("--json")
        .help("print one JSON document with every figure in integer nanoseconds")
        .flag();
}

// Text output is printed file by file inside the callback, while JSON gathers the recordings and
// prints them after the last one. An unreadable --over ends the run before any path is looked at.
int run_stats(const argparse::ArgumentParser& command) {
    std::string error;
    AnalysisOptions options;
    options.read_ahead = true;  // the reads and the analysis on several cores
    options.over = over_option(command, error);
    if (!error.empty()) {
        complain(kName, error);
        return kExitUsage;
    }
    const bool json = command.get<bool>("--json");

    std::vector<RecordingStats> recordings;
    std::size_t printed = 0;
    const bool all_read =
        for_each_input(command, kName, [&](const std::string& path, Progress& progress) {
            // `options` is shared by all files, so the progress callback is set anew before each
            // analysis.
            options.progress = progress.advancer();
            RecordingStats stats;
            const Status analysed = analyse_file(path, options, stats);
            // Nothing is printed or collected for this file; for_each_input reports the message
            // and goes on to the next one.
            if (!analysed.ok()) {
                return analysed.message();
            }
            std::string problem;
            // The line goes before anything is printed; JSON is printed at the end.
            if (!json || !stats.notes.empty()) {
                progress.clear();
            }
            // Notes are only printed. They do not enter `problem`, so they leave the exit status
            // alone.
            for (const std::string& note : stats.notes) {
                complain(kName, path + ": " + note);
            }
            // A failing read leaves the figures of what came before it; they are shown, and
            // the run ends with the status of unreadable input.
            if (stats.stop.end == StreamEnd::ReadError) {
                // Must be taken before `stats` is moved into the list below. Other early ends,
                // such as a cut record, leave `problem` empty and show only in the stream's
                // description.
                problem = describe_stream_end(stats.stop);
            }
            if (json) {
                recordings.push_back(std::move(stats));
            } else {
                // Each recording as soon as it is known: a long list shows its first ones early.
                if (printed++ > 0) {
                    std::fputs("\n", stdout);
                }
                print_text(stats, options.over);
                // The flush also puts the figures out before for_each_input writes a returned
                // problem to standard error.
                std::fflush(stdout);
            }
            return problem;
        });
    // Printed even when some or all paths failed, in which case the document covers just the
    // recordings that were analysed.
    if (json) {
        std::fputs(stats_json(recordings).c_str(), stdout);
    }
    // An unreadable path and an unreadable --over share one exit status; the messages on standard
    // error tell them apart.
    return all_read ? kExitOk : kExitUsage;
}

}  // namespace quorl::cli
