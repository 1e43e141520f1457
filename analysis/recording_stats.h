#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/block_analysis.h"
#include "analysis/duration_text.h"
#include "analysis/series_stats.h"
#include "analysis/tick_reader.h"
#include "core/abstract_io.h"
#include "core/file.h"
#include "core/status.h"

namespace quorl {

// The overrun counts of a recording. Unset fields: the stream carries no such command, or one
// of 0 or less.
struct OverCounts {
    // Cycles whose jitter exceeds period + margin, each judged by the period in force at the
    // time (the stream's period command; writers put it before the first tick).
    std::optional<std::int64_t> margin_ns;  // for the last period seen
    std::optional<std::int64_t> limit_ns;   // period + margin
    std::optional<std::uint64_t> count;
    // Cycles whose jitter (start to start) exceeds the stream's threshold command: the figure
    // the recorder's blackbox compares with the threshold.
    std::optional<std::int64_t> threshold_ns;
    std::optional<std::uint64_t> threshold_count;
};

// Everything `quorl stats` reports about one recording. Times in ns.
struct RecordingStats {
    std::string path;
    std::string name;  // the display name of the footer, else the file name
    std::string process;
    std::string thread;
    std::int64_t start_ns = 0;     // the header's start time, since the epoch
    std::int64_t duration_ns = 0;  // from the first tick to the last
    std::optional<std::int64_t> period_ns;
    std::optional<std::int32_t> priority;
    std::uint64_t ticks = 0;
    std::uint64_t cycles = 0;  // cycles started (even ticks)
    SeriesSummary jitter;      // start_k - start_(k-1): one fewer than the cycles
    SeriesSummary up;          // end_k - start_k, for every cycle with an end
    OverCounts over;
    StreamStop stop;  // where and why reading ended
    // What was wrong with the footer; the recording was analysed nonetheless.
    std::vector<std::string> notes;
};

struct AnalysisOptions {
    OverMargin over;
    // Percentiles to work out besides the usual ones (SeriesSummary::extra), each in [0, 100].
    std::vector<double> extra_percentiles;
    // Called with the file position reached after every read of the stream.
    std::function<void(std::int64_t position)> progress;
    // Share the work with other threads: one reads the file ahead of the analysis in blocks,
    // which the calling thread and up to two more analyse (analyse_in_blocks).
    bool read_ahead = false;
    // With read_ahead: how the blocks are read and shared (tests set them; `progress` above
    // is the one called).
    BlockAnalysisOptions blocks;
};

// Opens a tick file for reading: only a regular file (a FIFO or a device could deliver words
// without end), opened without blocking so that a FIFO cannot hang the caller. Null, with the
// reason in `status`, when it cannot be; the caller names the path.
std::unique_ptr<File> open_tick_file(const std::string& path, Status& status);

// Reads the recording in `io` once and computes its figures; `path` names it in the result.
// Fails with why the bytes are not a recording that can be analysed, or why they could not be
// read. A stream that stops early (damage, a writer that died) is analysed up to there;
// `stats.stop` says where.
Status analyse_recording(std::unique_ptr<AbstractIO> io, const std::string& path,
                         const AnalysisOptions& options, RecordingStats& stats);

// The same for the tick file at `path`.
Status analyse_file(const std::string& path, const AnalysisOptions& options, RecordingStats& stats);

// The document of `quorl stats --json`: {"recordings": [one object per recording]}, integer
// nanoseconds, null for what a recording does not have.
std::string stats_json(const std::vector<RecordingStats>& recordings);

}  // namespace quorl
