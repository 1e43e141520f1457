#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "analysis/tick_reader.h"
#include "core/huge_pages.h"
#include "pyramid_worker.h"
#include "sample_pyramid.h"
#include "serie.h"

namespace quorl {

// The least and the greatest value of a curve, in milliseconds.
struct ValueRange {
    double min = 0.0;
    double max = 0.0;
};

// The value range of `serie`, or the parser's empty range for a curve without samples.
ValueRange value_range(const Serie& serie);

// A recording's two curves, made together from one cycle table.
struct CurvePair {
    std::shared_ptr<Serie> jitter;
    std::shared_ptr<Serie> up_time;
};

// Collects the ticks a stream's reader hands over into a recording's cycle table (even ticks
// start cycles, odd ones end them), extends the pyramids of its two curves batch by batch while
// the cycles are still in the cache, and makes curves of the cycles so far. It goes on where it
// stopped: the loader fills it once, and the follower goes on filling it while the file grows.
// Curves it made read only the cycles they were made with, and a table out of room is copied rather
// than moved, so it may be filled while other threads read its curves. Used by one thread at a
// time.
class RecordingCurves final : public TickSink {
  public:
    // `start` is the recording's start (ns since the epoch); `cycles` the room to make at once,
    // so that a table of known length is never copied.
    RecordingCurves(std::int64_t start, std::size_t cycles);
    // Its pyramid workers hold on to its builders.
    RecordingCurves(const RecordingCurves&) = delete;
    RecordingCurves& operator=(const RecordingCurves&) = delete;

    void ticks(const std::int64_t* times, std::size_t count) override;
    void command(RecordKind kind, std::int64_t value) override;

    std::size_t cycles() const { return table_->starts.size(); }
    // The first and the last tick, ns since the start; -1 before the first.
    std::int64_t first_tick() const { return table_->starts.empty() ? -1 : table_->starts.front(); }
    std::int64_t last_tick() const { return last_; }
    const CycleTable& table() const { return *table_; }

    // Gives back much of the room the table was made with: for a recording that will not grow.
    // Only before the first curves are made (it moves the table).
    void release_room();
    // Curves over every cycle so far, named `name`, with the stream's period, priority and
    // the limit above which a jitter counts as over the period.
    CurvePair curves(const std::string& name);

  private:
    // Room for `ticks` more ticks.
    void make_room(std::size_t ticks);
    // Summarises the whole cycles taken in so far into the pyramids; workers on threads of
    // their own are handed them once enough cycles came since the last time (or `now`).
    void extend_pyramids(bool now = false);
    // Returns once the workers have every cycle handed to them: before the table moves or
    // the builders are read.
    void wait_for_workers();

    std::shared_ptr<CycleTable> table_;
    // Fault the columns' room in ahead of the cycles (declared after the table: they end
    // first); none for a copied table.
    std::unique_ptr<FaultAhead> starts_ahead_;
    std::unique_ptr<FaultAhead> ups_ahead_;
    std::int64_t start_;
    std::int64_t last_ = -1;
    bool curves_made_ = false;
    SamplePyramidBuilder jitter_pyramid_;
    SamplePyramidBuilder up_pyramid_;
    // Extend the pyramids, for a long recording on threads of their own (declared after the
    // builders and the table: they stop before those go), and say what that cost.
    PyramidWorker jitter_worker_;
    PyramidWorker up_worker_;
    std::size_t handed_to_workers_ = 0;  // cycles
};

}  // namespace quorl
