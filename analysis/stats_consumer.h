#pragma once

// What the analysis of a recording gathers from its cycles and commands. Internal to the
// analysis library: the readers hand it the cycles, `analyse_recording` reads its figures.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "analysis/duration_text.h"
#include "analysis/series_kernels.h"
#include "analysis/series_stats.h"
#include "core/byte_order.h"
#include "core/tick_format.h"

namespace quorl {

// Both series, the overrun counts and the commands of one stream.
struct StatsConsumer {
    // The limit that no value exceeds.
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    OverMargin margin;
    SeriesStats jitter_stats;
    SeriesStats up_stats;
    // The jitter's limits (SeriesStats::above): a jitter above the period plus its margin, and
    // one above the threshold. kNever while the stream has not set them.
    static constexpr std::size_t kOverLimit = 0;
    static constexpr std::size_t kThresholdLimit = 1;
    std::optional<std::int64_t> period;
    std::optional<std::int64_t> threshold;
    std::optional<std::int32_t> priority;
    // The buckets of a batch of cycles, and room for the series a batch does not need when
    // split_cycles writes both.
    std::vector<std::uint32_t> jitter_buckets = std::vector<std::uint32_t>(SeriesStats::kChunk);
    std::vector<std::uint32_t> up_buckets = std::vector<std::uint32_t>(SeriesStats::kChunk);
    std::vector<std::int64_t> spare = std::vector<std::int64_t>(SeriesStats::kChunk);

    void jitter(const std::int64_t* values, const std::int64_t* starts, std::size_t count) {
        jitter_stats.add(values, starts, count);
    }
    void up(const std::int64_t* values, const std::int64_t* starts, std::size_t count) {
        up_stats.add(values, starts, count);
    }

    // Both series of whole cycles in one pass, without storing them.
    void cycles(const std::int64_t* ticks, std::size_t cycles, std::int64_t previous) {
        for (std::size_t done = 0; done < cycles; done += SeriesStats::kChunk) {
            const std::size_t count = std::min(cycles - done, SeriesStats::kChunk);
            const std::int64_t* pairs = ticks + 2 * done;
            const std::int64_t before = done > 0 ? pairs[-2] : previous;
            kernels::SeriesBatch jitter{
                wrapping_sub(pairs[0], before), jitter_stats.limits(), jitter_buckets.data(), {}};
            kernels::SeriesBatch up{
                wrapping_sub(pairs[1], pairs[0]), up_stats.limits(), up_buckets.data(), {}};
            kernels::cycle_figures(pairs, count, before, jitter, up);
            // The series themselves, for the few batches that need them.
            auto fill = [&](std::int64_t* jitter_values, std::int64_t* up_values,
                            std::int64_t* starts) {
                kernels::split_cycles(pairs, count, before, starts, jitter_values, up_values);
            };
            jitter_stats.add_figured(
                jitter.figures, jitter.pivot, jitter_buckets.data(), count,
                [&](std::int64_t* values, std::int64_t* at) { fill(values, spare.data(), at); });
            up_stats.add_figured(
                up.figures, up.pivot, up_buckets.data(), count,
                [&](std::int64_t* values, std::int64_t* at) { fill(spare.data(), values, at); });
        }
    }

    // Takes up a stream whose blocks before were analysed elsewhere, at its part `part` (a
    // block's place in the stream): the limits of the commands in force there.
    void resume(std::uint64_t part, const std::optional<std::int64_t>& period_in_force,
                const std::optional<std::int64_t>& threshold_in_force) {
        jitter_stats.set_part(part);
        up_stats.set_part(part);
        jitter_stats.set_limit(kOverLimit, kNever);
        jitter_stats.set_limit(kThresholdLimit, kNever);
        if (period_in_force) {
            command(RecordKind::Period, *period_in_force);
        }
        if (threshold_in_force) {
            command(RecordKind::Threshold, *threshold_in_force);
        }
    }

    // Adds both series of `other`, which analysed other parts of the same stream.
    void merge(const StatsConsumer& other) {
        jitter_stats.merge(other.jitter_stats);
        up_stats.merge(other.up_stats);
    }

    void command(RecordKind kind, std::int64_t value) {
        switch (kind) {
            case RecordKind::Period: {
                period = value;
                // A period of 0 or less names no rhythm to be late against.
                const std::int64_t limit = wrapping_add(value, margin.of(value));
                jitter_stats.set_limit(kOverLimit, value > 0 && limit >= value ? limit : kNever);
                break;
            }
            case RecordKind::Priority:
                priority = static_cast<std::int32_t>(value);
                break;
            case RecordKind::Threshold:
                // The recorder's blackbox: a positive threshold, exceeded start to start.
                threshold = value;
                jitter_stats.set_limit(kThresholdLimit, value > 0 ? value : kNever);
                break;
            default:
                break;
        }
    }
};

}  // namespace quorl
