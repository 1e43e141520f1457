// quorl hist: the distribution of jitter or up time, as a text histogram or as CSV buckets.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "analysis/cycle_splitter.h"
#include "analysis/linear_histogram.h"
#include "analysis/recording_stats.h"
#include "analysis/tick_reader.h"
#include "commands.h"
#include "recording_inputs.h"

namespace quorl::cli {

namespace {

// Prefixes the complaints of this command and is handed to for_each_input as its name.
constexpr const char* kName = "hist";
// Rows of a text histogram at most; more buckets are merged, neighbours with neighbours.
constexpr std::size_t kMaxRows = 60;
// The fullest row gets this many marks. Shorter bars are padded to the same width, so the counts
// after them line up.
constexpr int kBarWidth = 40;

// Counts one of the two series into linear buckets.
struct BucketConsumer {
    // run_hist fills this struct by position, histogram first and flag second, so the two fields
    // must keep this order.
    LinearHistogram histogram;
    bool count_up;  // the up time, else the jitter

    // The splitter delivers both series in batches. count_up lets exactly one of them reach the
    // histogram, so jitter and up time are never mixed in one distribution.
    void jitter(const std::int64_t* values, const std::int64_t*, std::size_t count) {
        if (!count_up) {
            histogram.record(values, count);
        }
    }
    void up(const std::int64_t* values, const std::int64_t*, std::size_t count) {
        if (count_up) {
            histogram.record(values, count);
        }
    }
    void command(RecordKind, std::int64_t) {}
};

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        // A quote inside a quoted field is written twice: the path a,"b" becomes "a,""b""". Both
        // branches build a std::string because the conditional needs one common type.
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// Neighbouring buckets merged until at most kMaxRows remain, always the neighbours whose
// counts together are the smallest: sparse tails and lone outliers fold into wide rows while the
// bulk of the values keeps the bucket width asked for. Each row keeps the range it covers.
std::vector<Bucket> merge_rows(const std::vector<Bucket>& buckets) {
    if (buckets.size() <= kMaxRows) {
        return buckets;
    }
    // The rows form a linked list laid over the array: next and previous hold indices of the
    // surviving neighbours. A merge moves no elements, so indices already in the queue keep their
    // meaning. The right row of a pair folds into the left one, hence row 0 is never gone.
    std::vector<Bucket> rows = buckets;
    const std::size_t n = rows.size();
    std::vector<std::size_t> next(n);
    std::vector<std::size_t> previous(n);
    std::vector<bool> gone(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        previous[i] = i - 1;  // wraps for the first: never read
    }
    // Pairs (count of row i and the next, i), smallest first; stale ones are skipped.
    using Pair = std::pair<std::uint64_t, std::size_t>;
    // std::greater makes this a min-heap. Equal sums are ordered by index, so the leftmost pair
    // goes first and the result is repeatable.
    std::priority_queue<Pair, std::vector<Pair>, std::greater<>> pairs;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        pairs.push({rows[i].count + rows[i + 1].count, i});
    }
    std::size_t remaining = n;
    while (remaining > kMaxRows && !pairs.empty()) {
        const auto [sum, i] = pairs.top();
        pairs.pop();
        // Entries are not removed from the queue when their rows change, so each one is checked
        // against the current counts. With counts 5, 1, 1, 9 the pair (2, 1) merges first and
        // leaves 5, 2, 9. The old entry (6, 0) then fails because 5 + 2 is 7, and (10, 2) fails
        // because row 2 is gone.
        if (gone[i] || next[i] >= n || rows[i].count + rows[next[i]].count != sum) {
            continue;
        }
        const std::size_t j = next[i];
        // Taking over the partner's end also covers any gap between the two buckets, so the merged
        // range stays contiguous.
        rows[i].end = rows[j].end;
        rows[i].count += rows[j].count;
        gone[j] = true;
        next[i] = next[j];
        if (next[j] < n) {
            previous[next[j]] = i;
            pairs.push({rows[i].count + rows[next[i]].count, i});
        }
        // The count of row i has grown, so its pair with the left neighbour needs a fresh entry
        // just as the pair with the right one did. Without it the left pair would drop out once
        // its old entry is skipped.
        if (i > 0 && !gone[previous[i]]) {
            pairs.push({rows[previous[i]].count + rows[i].count, previous[i]});
        }
        --remaining;
    }
    std::vector<Bucket> merged;
    for (std::size_t i = 0; i < n; ++i) {
        if (!gone[i]) {
            merged.push_back(rows[i]);
        }
    }
    return merged;
}

void print_text(const std::string& title, const std::string& series,
                const LinearHistogram& histogram) {
    const std::vector<Bucket> buckets = histogram.buckets();
    std::printf("%s: %s, %llu values, buckets of %s\n", title.c_str(), series.c_str(),
                static_cast<unsigned long long>(histogram.count()),
                format_ns(static_cast<double>(histogram.width())).c_str());
    // The title line is already out at this point, so a recording without values still shows up in
    // the output.
    if (buckets.empty()) {
        std::printf("  (no values)\n");
        return;
    }
    const std::vector<Bucket> rows = merge_rows(buckets);
    std::uint64_t most = 0;
    for (const Bucket& row : rows) {
        most = std::max(most, row.count);
    }
    // Bars on a log scale: a single outlier still shows beside millions of regular cycles.
    const double scale = std::log10(static_cast<double>(most) + 1.0);
    for (const Bucket& row : rows) {
        // With a highest count of 999999 the scale is 6. A row of 999 then gets 3/6 of 40, which
        // is 20 marks, and a row of 9 gets 1/6, rounded to 7.
        const double share = std::log10(static_cast<double>(row.count) + 1.0) / scale;
        const int length = std::max(1, static_cast<int>(std::lround(share * kBarWidth)));
        std::printf("  %12s .. %-12s |%-*s %llu\n",
                    format_ns(static_cast<double>(row.start)).c_str(),
                    format_ns(static_cast<double>(row.end)).c_str(), kBarWidth,
                    std::string(static_cast<std::size_t>(length), '#').c_str(),
                    static_cast<unsigned long long>(row.count));
    }
    if (rows.size() < buckets.size()) {
        std::printf("  (%zu buckets merged into %zu rows; --csv lists every bucket)\n",
                    buckets.size(), rows.size());
    }
}

}  // namespace

// The limit of 60 rows is spelled out in the help text and has to follow kMaxRows when that
// changes.
void declare_hist(argparse::ArgumentParser& command) {
    command.add_epilog(
        "Empty buckets are left out; a text histogram merges neighbouring buckets beyond 60 rows "
        "and "
        "draws its bars on a log scale. CSV: bucket_start_ns,bucket_end_ns,count (the bucket holds "
        "[start, end)), with a leading path column when several recordings are given.");
    declare_paths(command);
    command.add_argument("--bucket")
        .help("bucket width, with its unit: ns, us, ms or s")
        .metavar("DURATION")
        .default_value(std::string("1us"))
        .nargs(1);
    command.add_argument("--up")
        .help("the up time (start to end of a cycle) instead of the jitter")
        .flag();
    command.add_argument("--csv").help("print the buckets as CSV").flag();
}

int run_hist(const argparse::ArgumentParser& command) {
    std::int64_t width = 0;
    // parse_duration reports through its return value: an empty string means width has been set,
    // other text is the reason for the refusal.
    if (std::string problem = parse_duration(command.get<std::string>("--bucket"), width);
        !problem.empty()) {
        complain(kName, "--bucket: " + problem);
        return kExitUsage;
    }
    if (width <= 0) {
        complain(kName, "--bucket: the width must be above 0");
        return kExitUsage;
    }
    const bool up = command.get<bool>("--up");
    const bool csv = command.get<bool>("--csv");
    // The number of recordings must be known before the first one is read, because it decides
    // whether the header, printed once, has a path column. The rows below test the same flag, so
    // header and rows agree.
    const bool several =
        collect_inputs(command.get<std::vector<std::string>>("paths")).files.size() > 1;
    if (csv) {
        std::printf(several ? "path,bucket_start_ns,bucket_end_ns,count\n"
                            : "bucket_start_ns,bucket_end_ns,count\n");
    }

    std::size_t printed = 0;
    const bool all_read =
        for_each_input(command, kName, [&](const std::string& path, Progress& progress) {
            // The callback returns an empty string on success and otherwise the reason for the
            // failure. The early returns leave standard output untouched for that recording.
            Status status;
            std::unique_ptr<File> file = open_tick_file(path, status);
            if (!file) {
                return status.message();
            }
            TickReader reader(std::move(file));
            if (status = reader.read_header(); !status.ok()) {
                return status.message();
            }
            std::string problem;
            reader.set_progress(progress.advancer());
            reader.set_read_ahead(true);
            // A new consumer for each recording keeps the distributions separate. Its histogram is
            // read again after the stream ends, so it has to outlive the splitter's work.
            BucketConsumer buckets{LinearHistogram(width), up};
            CycleSplitter<BucketConsumer> splitter(buckets);
            const StreamStop stop = reader.read_stream(splitter);
            // The progress line must be gone before complaints or results are printed, or they
            // would land on the same terminal line.
            progress.clear();
            if (stop.end == StreamEnd::ReadError) {
                // Counted up to the failure, and the run ends with the status of unreadable input.
                problem = describe_stream_end(stop) + "; counted up to there";
            } else if (stop.end != StreamEnd::Sentinel) {
                // An end other than the sentinel or a read error is only complained about: problem
                // stays empty, so the recording still counts as read.
                complain(kName, path + ": " + describe_stream_end(stop) + "; counted up to there");
            }
            if (csv) {
                for (const Bucket& bucket : buckets.histogram.buckets()) {
                    if (several) {
                        std::printf("%s,", csv_field(path).c_str());
                    }
                    std::printf("%lld,%lld,%llu\n", static_cast<long long>(bucket.start),
                                static_cast<long long>(bucket.end),
                                static_cast<unsigned long long>(bucket.count));
                }
            } else {
                // Counts the text reports already printed, so a blank line separates them but none
                // comes before the first.
                if (printed++ > 0) {
                    std::fputs("\n", stdout);
                }
                // The footer is read after the stream and for the text form only, where its
                // display name goes into the title.
                const CurveMetadata metadata = reader.read_footer([](const std::string&) {});
                const std::string title = metadata.display_name.empty()
                                              ? path
                                              : metadata.display_name + " (" + path + ")";
                print_text(title, up ? "up time" : "jitter", buckets.histogram);
            }
            // Pushes this recording's results out before the next one can write progress or
            // complaints to standard error.
            std::fflush(stdout);
            return problem;
        });
    return all_read ? kExitOk : kExitUsage;
}

}  // namespace quorl::cli
