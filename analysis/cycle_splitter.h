#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/series_kernels.h"
#include "analysis/tick_reader.h"
#include "core/byte_order.h"

namespace quorl {

// Turns a stream's ticks into its two series for a `Consumer`: ticks at even positions start
// cycles, the odd ones end them. The jitter of cycle k is start_k - start_(k-1) (none for the
// first cycle), its up time end_k - start_k (none while it has no end). Both are taken as
// logged: a clock stepped back gives a negative value.
//
// The consumer receives the series in batches, each value with the start of its cycle:
//   consumer.jitter(const int64_t* values, const int64_t* starts, size_t count)
//   consumer.up(const int64_t* values, const int64_t* starts, size_t count)
// and the stream's commands with consumer.command(kind, value), in stream order. A consumer
// that also has
//   consumer.cycles(const int64_t* ticks, size_t cycles, int64_t previous)
// receives runs of whole cycles that way instead (start of cycle c at ticks[2c], end at
// ticks[2c + 1], `previous` the start before the first), each cycle with a jitter, so that it
// can work on both series without their being stored; the other cycles still come by value.
template <typename Consumer>
class CycleSplitter final : public TickSink {
  public:
    explicit CycleSplitter(Consumer& consumer)
        : consumer_(consumer), starts_(kCycles), jitter_(kCycles), up_(kCycles) {}

    void ticks(const std::int64_t* times, std::size_t count) override {
        if (ticks_ == 0) {
            first_ = times[0];
        }
        ticks_ += count;
        last_ = times[count - 1];
        while (count > 0) {
            const std::size_t taken = std::min(count, 2 * kCycles - 2);
            split(times, taken);
            times += taken;
            count -= taken;
        }
    }

    void command(RecordKind kind, std::int64_t value) override { consumer_.command(kind, value); }

    // Goes on as if `ticks_before` ticks had come already, the last cycle among them starting
    // at `last_start`: how a block of the stream is split apart from the blocks before it.
    // The counts and the first and last tick then cover only what came since.
    void resume(std::uint64_t ticks_before, std::int64_t last_start) {
        ticks_ = 0;
        first_ = 0;
        last_ = 0;
        started_ = ticks_before > 0;
        open_ = ticks_before % 2 == 1;
        start_ = last_start;
    }

    std::uint64_t tick_count() const { return ticks_; }
    // Cycles started: every even tick.
    std::uint64_t cycles() const { return cycles_of(ticks_); }
    static constexpr std::uint64_t cycles_of(std::uint64_t ticks) { return (ticks + 1) / 2; }
    // Absolute times of the first and the last tick; 0 before any.
    std::int64_t first_tick() const { return first_; }
    std::int64_t last_tick() const { return last_; }

  private:
    // Cycles per batch handed on; the reader's batches fit.
    static constexpr std::size_t kCycles = TickReader::kBatchTicks / 2 + 1;

    void split(const std::int64_t* times, std::size_t count) {
        std::size_t i = 0;
        if (open_) {  // the first tick ends the cycle the last batch started
            const std::int64_t up = wrapping_sub(times[0], start_);
            consumer_.up(&up, &start_, 1);
            open_ = false;
            i = 1;
        }
        if (i == count) {
            return;
        }
        // Cycles starting at times[i], times[i + 2], ...
        const std::size_t whole = (count - i) / 2;
        const std::size_t started = whole + (count - i) % 2;
        const std::int64_t* pairs = times + i;
        if constexpr (requires(Consumer & c) { c.cycles(pairs, whole, start_); }) {
            split_into(pairs, whole, started > whole);
            return;
        }
        std::int64_t* starts = starts_.data();
        std::int64_t* jitter = jitter_.data();
        std::int64_t* up = up_.data();
        kernels::split_cycles(pairs, whole, start_, starts, jitter, up);
        if (started > whole) {
            const std::int64_t start = pairs[2 * whole];
            starts[whole] = start;
            jitter[whole] = wrapping_sub(start, whole > 0 ? starts[whole - 1] : start_);
            open_ = true;
        }
        const std::size_t first_jitter = started_ ? 0 : 1;  // the recording's first cycle has none
        started_ = true;
        start_ = starts[started - 1];
        if (started > first_jitter) {
            consumer_.jitter(jitter + first_jitter, starts + first_jitter, started - first_jitter);
        }
        if (whole > 0) {
            consumer_.up(up, starts, whole);
        }
    }

    // The cycles of `pairs` to a consumer that takes runs of cycles, then the last start
    // when `open`.
    void split_into(const std::int64_t* pairs, std::size_t whole, bool open) {
        if (!started_ && (whole > 0 || open)) {
            // The recording's first cycle has no jitter: it goes by value.
            started_ = true;
            start_ = pairs[0];
            if (whole > 0) {
                const std::int64_t up = wrapping_sub(pairs[1], pairs[0]);
                consumer_.up(&up, &start_, 1);
                pairs += 2;
                --whole;
            } else {
                open_ = true;
                return;
            }
        }
        if (whole > 0) {
            consumer_.cycles(pairs, whole, start_);
            start_ = pairs[2 * whole - 2];
        }
        if (open) {
            const std::int64_t start = pairs[2 * whole];
            const std::int64_t jitter = wrapping_sub(start, start_);
            consumer_.jitter(&jitter, &start, 1);
            start_ = start;
            open_ = true;
        }
    }

    Consumer& consumer_;
    std::vector<std::int64_t> starts_;
    std::vector<std::int64_t> jitter_;
    std::vector<std::int64_t> up_;
    std::uint64_t ticks_ = 0;
    std::int64_t first_ = 0;
    std::int64_t last_ = 0;
    bool started_ = false;    // a cycle has started
    bool open_ = false;       // the last tick started a cycle that has not ended yet
    std::int64_t start_ = 0;  // the last cycle start
};

}  // namespace quorl
