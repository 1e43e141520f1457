#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abstract_io.h"
#include "tick_format.h"

namespace quorl {

// One point of a derived series: x in seconds since the recording's start, y in milliseconds.
struct Point {
    double x;
    double y;
};

// The UTC calendar time of `time` (ns since the epoch) as "%Y%m%dT%H%M%SZ", the whole seconds
// truncated toward zero; empty when the time cannot be converted.
std::string format_iso_timestamp(std::chrono::nanoseconds time);

// Five lines through the log sink: version, offset, start, process, thread.
void print_header(const TickHeader& header);

// Reads one tick stream back from an endpoint: header fields, the ticks as times since the
// recording's start, and the jitter and up-time series with their extremes. Reads through a
// fixed 64 KiB window, so memory grows only with the number of ticks.
//
// Call order: construct, `load_header`, `load_samples`, then the generators and accessors.
// Used by one thread at a time.
class Parser {
  public:
    static constexpr std::size_t kWindowSize = 65536;
    // The extremes before any point: the largest i64 ns count in ms, and minus one ns.
    static constexpr double kInitialMin = 9223372036854.775;
    static constexpr double kInitialMax = -0.000001;

    explicit Parser(std::unique_ptr<AbstractIO> io);

    // Reads the header from the endpoint's current position, which must be the stream's start.
    // Nothing is validated; a field whose bytes do not arrive keeps its initial value. Returns
    // the cause of the first read (or the seek) that failed, so that a failing endpoint is not
    // taken for a damaged header; the end of the data is no failure.
    std::error_code load_header();
    // Reads the word stream; true when at least one tick was read.
    bool load_samples();
    // The header's five lines (see the free function).
    void print_header() const { quorl::print_header(header_); }

    // Jitter: one point per cycle start after the first, the time since the previous start.
    std::vector<Point> generate_times_diff();
    // Up time: one point per complete cycle, the time from its start to its end.
    std::vector<Point> generate_times_up();

    const TickHeader& header() const { return header_; }
    // Where and why `load_samples` stopped: at the sentinel, at the end of the data (between
    // records, or inside one whose writer died mid-write), at an unknown command word, or at a
    // failed read.
    const StreamStop& stream_stop() const { return stop_; }
    // The stream ended with its end-of-stream sentinel: its writer finished it.
    bool ended_cleanly() const { return stop_.end == StreamEnd::Sentinel; }
    // What the stream declared last (after `load_samples`): the task's nominal period (0 when
    // it declared none), its priority, and the blackbox threshold of a guarded stream.
    std::chrono::nanoseconds period() const { return period_; }
    std::optional<std::int32_t> priority() const { return priority_; }
    std::optional<std::chrono::nanoseconds> threshold() const { return threshold_; }
    std::uint16_t preamble_value() const { return preamble_value_; }
    // process "." thread " (" UTC start time ")".
    const std::string& name() const { return name_; }

    // First and last tick in ns since the start; -1 before any tick was read.
    std::int64_t begin() const { return begin_; }
    std::int64_t end() const { return end_; }
    double diff_min() const { return diff_min_; }
    double diff_max() const { return diff_max_; }
    double up_min() const { return up_min_; }
    double up_max() const { return up_max_; }
    // Every tick, in ns since the start, in stream order.
    const std::vector<std::int64_t>& samples() const { return samples_; }

    AbstractIO& io() { return *io_; }

private:
    std::unique_ptr<AbstractIO> io_;
    TickHeader header_;
    StreamStop stop_;
    std::chrono::nanoseconds period_{0};
    std::optional<std::int32_t> priority_;
    std::optional<std::chrono::nanoseconds> threshold_;
    std::uint16_t preamble_value_ = 0;
    std::string name_;
    std::int64_t begin_ = -1;
    std::int64_t end_ = -1;
    double diff_min_ = kInitialMin;
    double diff_max_ = kInitialMax;
    double up_min_ = kInitialMin;
    double up_max_ = kInitialMax;
    std::vector<std::int64_t> samples_;
};

}  // namespace quorl
