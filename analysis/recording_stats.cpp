/*
 * Computes the figures of one tick recording and writes sets of them as JSON. analyse_file opens a
 * path through open_tick_file and passes the file on to analyse_recording, which reads header,
 * stream and footer in that order. The stream feeds one StatsConsumer, either through
 * analyse_in_blocks or through a CycleSplitter on the calling thread; both ways leave the same
 * stream state, from which the counts, duration and overrun figures are filled in. stats_json does
 * no reading: it formats finished RecordingStats with the append helpers, which add to the end of
 * one shared string.
 */
#include "analysis/recording_stats.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "analysis/block_analysis.h"
#include "analysis/cycle_splitter.h"
#include "analysis/json_text.h"
#include "analysis/stats_consumer.h"
#include "core/byte_order.h"

namespace quorl {

namespace {

// The overloads let append_optional and the generic lambda in append_series pick the text by type.
// Integers are printed as integers, not through a double, which is exact only up to 2^53.
void append_number(std::string& out, std::int64_t value) {
    out += std::to_string(value);
}
void append_number(std::string& out, std::uint64_t value) {
    out += std::to_string(value);
}
void append_number(std::string& out, std::int32_t value) {
    out += std::to_string(value);
}

// The shortest text that reads back as the same double.
void append_number(std::string& out, double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

template <typename T>
void append_optional(std::string& out, const std::optional<T>& value) {
    if (value) {
        append_number(out, *value);
    } else {
        out += "null";
    }
}

// The key is copied without escaping, so it must hold no quote, backslash or control character.
void append_key(std::string& out, const char* key) {
    out += '"';
    out += key;
    out += "\": ";
}

// An empty series keeps all its keys, with null for each figure and a count of 0, so readers find
// the same shape for every recording.
void append_series(std::string& out, const SeriesSummary& series) {
    out += '{';
    const bool some = series.count > 0;
    auto field = [&](const char* key, auto value, bool first = false) {
        if (!first) {
            out += ", ";
        }
        append_key(out, key);
        if (some) {
            append_number(out, value);
        } else {
            out += "null";
        }
    };
    field("min", series.min, true);
    field("mean", series.mean);
    field("max", series.max);
    field("max_at_ns", series.max_at);
    field("stddev", series.stddev);
    for (std::size_t i = 0; i < kSummaryPercentiles.size(); ++i) {
        field(kSummaryPercentileNames[i], series.percentiles[i]);
    }
    out += ", ";
    append_key(out, "count");
    append_number(out, series.count);
    out += '}';
}

// Text fields go through append_json_string because paths and names may hold characters that JSON
// must escape. Unset optionals appear as null instead of being dropped. The footer notes are not
// written here; a caller that wants them shown takes them from stats.notes.
void append_recording(std::string& out, const RecordingStats& stats) {
    out += "{";
    append_key(out, "path");
    append_json_string(out, stats.path);
    out += ", ";
    append_key(out, "name");
    append_json_string(out, stats.name);
    out += ", ";
    append_key(out, "process");
    append_json_string(out, stats.process);
    out += ", ";
    append_key(out, "thread");
    append_json_string(out, stats.thread);
    out += ", ";
    append_key(out, "start_ns");
    append_number(out, stats.start_ns);
    out += ", ";
    append_key(out, "duration_ns");
    append_number(out, stats.duration_ns);
    out += ", ";
    append_key(out, "period_ns");
    append_optional(out, stats.period_ns);
    out += ", ";
    append_key(out, "priority");
    append_optional(out, stats.priority);
    out += ", ";
    append_key(out, "cycles");
    append_number(out, stats.cycles);
    out += ", ";
    append_key(out, "ticks");
    append_number(out, stats.ticks);
    out += ",\n     ";
    append_key(out, "jitter_ns");
    append_series(out, stats.jitter);
    out += ",\n     ";
    append_key(out, "up_ns");
    append_series(out, stats.up);
    out += ",\n     ";
    append_key(out, "over");
    out += "{";
    append_key(out, "margin_ns");
    append_optional(out, stats.over.margin_ns);
    out += ", ";
    append_key(out, "limit_ns");
    append_optional(out, stats.over.limit_ns);
    out += ", ";
    append_key(out, "count");
    append_optional(out, stats.over.count);
    out += ", ";
    append_key(out, "threshold_ns");
    append_optional(out, stats.over.threshold_ns);
    out += ", ";
    append_key(out, "threshold_count");
    append_optional(out, stats.over.threshold_count);
    out += "},\n     ";
    append_key(out, "end");
    append_json_string(out, stream_end_name(stats.stop.end));
    out += ", ";
    append_key(out, "end_position");
    append_number(out, stats.stop.position);
    out += "}";
}

}  // namespace

std::unique_ptr<File> open_tick_file(const std::string& path, Status& status) {
    auto file = std::make_unique<File>(path);
    if (const std::error_code error = file->open(access::Read | access::NonBlocking)) {
        status = Status::failure(error);
        return nullptr;
    }
    struct stat info {};
    // Asking the open descriptor, not the path, makes the type checks apply to the very file that
    // will be read, even if the path is replaced meanwhile.
    if (::fstat(file->fd(), &info) != 0) {
        status = Status::failure(from_errno(errno));
        return nullptr;
    }
    if (S_ISDIR(info.st_mode)) {
        status = Status::failure("a folder, not a tick file");
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        status = Status::failure("not a regular file");
        return nullptr;
    }
    return file;
}

// Takes over `io`. `stats` is first written after the stream has been read, so a failure returned
// before that leaves it as it was.
Status analyse_recording(std::unique_ptr<AbstractIO> io, const std::string& path,
                         const AnalysisOptions& options, RecordingStats& stats) {
    TickReader reader(std::move(io));
    if (Status header = reader.read_header(); !header.ok()) {
        return header;
    }
    // About 2 MiB of histograms: on the heap, not on the caller's stack.
    auto consumer = std::make_unique<StatsConsumer>();
    consumer->margin = options.over;
    const TickHeader& header = reader.header();
    // What the reading found besides the cycles.
    StreamStop stop;
    StreamScanner::State stream;
    if (options.read_ahead) {
        // The block analysis reads straight from the endpoint, so the position has to be at the
        // first stream word before it starts.
        if (const std::error_code error =
                reader.io().seek(static_cast<long>(header.stream_start()))) {
            return Status::failure("cannot read its words", error);
        }
        BlockAnalysisOptions blocks = options.blocks;
        blocks.progress = options.progress;
        const BlockAnalysisResult result =
            analyse_in_blocks(reader.io(), header.stream_start(), *consumer, blocks);
        stop = result.stop;
        stream = result.stream;
    } else {
        reader.set_progress(options.progress);
        CycleSplitter<StatsConsumer> splitter(*consumer);
        stop = reader.read_stream(splitter);
        stream.ticks = splitter.tick_count();
        stream.first_tick = splitter.first_tick();
        stream.last_tick = splitter.last_tick();
        stream.period = consumer->period;
        stream.threshold = consumer->threshold;
        stream.priority = consumer->priority;
    }

    stats.path = path;
    stats.process = header.process;
    stats.thread = header.thread;
    stats.notes.clear();
    const CurveMetadata metadata =
        reader.read_footer([&](const std::string& line) { stats.notes.push_back(line); });
    stats.name = !metadata.display_name.empty() ? metadata.display_name
                                                : std::filesystem::path(path).filename().string();
    stats.start_ns = header.start;
    stats.ticks = stream.ticks;
    // Even ticks start cycles: five ticks (0 to 4) make three cycles, the last one without an end.
    stats.cycles = CycleSplitter<StatsConsumer>::cycles_of(stream.ticks);
    // Without ticks there is no first or last time to subtract. Wrapping keeps damaged times from
    // overflowing.
    stats.duration_ns = stream.ticks > 0 ? wrapping_sub(stream.last_tick, stream.first_tick) : 0;
    stats.period_ns = stream.period;
    stats.priority = stream.priority;
    stats.jitter = consumer->jitter_stats.summary(header.start, options.extra_percentiles);
    stats.up = consumer->up_stats.summary(header.start, options.extra_percentiles);
    // Clears what an earlier recording may have left in a reused `stats`, since the branches below
    // set fields only when they apply.
    stats.over = {};
    // A period of 0 or less (or a threshold) names nothing to be late against: no counts.
    if (stream.period && *stream.period > 0) {
        stats.over.margin_ns = options.over.of(*stream.period);
        // A period of 1000000 with a margin of 50000 gives a limit of 1050000. The count is not
        // derived from this sum; the consumer took it while the cycles went by.
        stats.over.limit_ns = wrapping_add(*stream.period, *stats.over.margin_ns);
        stats.over.count = consumer->jitter_stats.above(StatsConsumer::kOverLimit);
    }
    if (stream.threshold && *stream.threshold > 0) {
        stats.over.threshold_ns = stream.threshold;
        stats.over.threshold_count = consumer->jitter_stats.above(StatsConsumer::kThresholdLimit);
    }
    stats.stop = stop;
    return {};
}

Status analyse_file(const std::string& path, const AnalysisOptions& options,
                    RecordingStats& stats) {
    Status opened;
    std::unique_ptr<File> file = open_tick_file(path, opened);
    if (!file) {
        return opened;
    }
    return analyse_recording(std::move(file), path, options, stats);
}

// An empty list gives {"recordings": []} on one line; otherwise each object starts on its own
// line, with the comma before every one but the first.
std::string stats_json(const std::vector<RecordingStats>& recordings) {
    std::string out = "{\"recordings\": [";
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        append_recording(out, recordings[i]);
    }
    out += recordings.empty() ? "]}\n" : "\n]}\n";
    return out;
}

}  // namespace quorl
