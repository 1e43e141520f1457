#include "recording_curves.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/byte_order.h"
#include "core/parser.h"
#include "core/log.h"

namespace quorl {

RecordingCurves::RecordingCurves(std::int64_t start, std::size_t cycles)
    : table_(std::make_shared<CycleTable>()), start_(start) {
    table_->starts.reserve(cycles);
    table_->ups.reserve(cycles);
}

void RecordingCurves::make_room(std::size_t ticks) {
    CycleTable& table = *table_;
    const std::size_t needed = table.starts.size() + ticks / 2 + 1;
    if (needed <= table.starts.capacity() && needed <= table.ups.capacity()) {
        return;
    }
    const std::size_t room = std::max(needed, table.starts.size() * 2);
    if (!curves_made_) {
        table.starts.reserve(room);
        table.ups.reserve(room);
        return;
    }
    // Curves made earlier point into this table: they keep it, and the cycles go on in a copy.
    auto larger = std::make_shared<CycleTable>();
    larger->starts.reserve(room);
    larger->ups.reserve(room);
    larger->starts.assign(table.starts.begin(), table.starts.end());
    larger->ups.assign(table.ups.begin(), table.ups.end());
    larger->period_ns = table.period_ns;
    larger->priority = table.priority;
    larger->has_priority = table.has_priority;
    table_ = std::move(larger);
}

void RecordingCurves::ticks(const std::int64_t* times, std::size_t count) {
    make_room(count);
    CycleTable& table = *table_;
    for (std::size_t i = 0; i < count; ++i) {
        // Times since the recording's start, wrapping as the parser does.
        const std::int64_t tick = wrapping_sub(times[i], start_);
        if (table.starts.size() == table.ups.size()) {
            table.starts.push_back(tick);
        } else {
            table.ups.push_back(wrapping_sub(tick, table.starts.back()));
        }
        last_ = tick;
    }
}

void RecordingCurves::command(RecordKind kind, std::int64_t value) {
    // Kept in the table, which the curves made later read: a period changed while the file is
    // followed shows from then on, as it would after a reload.
    if (kind == RecordKind::Period) {
        table_->period_ns = value;
    } else if (kind == RecordKind::Priority) {
        table_->priority = static_cast<std::int32_t>(value);
        table_->has_priority = true;
    }
}

void RecordingCurves::release_room() {
    if (curves_made_) {
        return;
    }
    // A little room stays, since giving it back copies the table.
    for (std::vector<std::int64_t>* column : {&table_->starts, &table_->ups}) {
        if (column->capacity() > column->size() + column->size() / 4) {
            column->shrink_to_fit();
        }
    }
}

CurvePair RecordingCurves::curves(const std::string& name) {
    const CycleTable& table = *table_;
    const std::size_t cycles = table.starts.size();
    const std::size_t jitters = cycles == 0 ? 0 : cycles - 1;
    const std::size_t ups = std::min(cycles, table.ups.size());
    if (!curves_made_) {
        jitter_pyramid_.reserve(jitters);
        up_pyramid_.reserve(ups);
    }
    // The first curves of a file say what building them cost, one line each; the extensions
    // that follow a growing file say nothing.
    const bool report = !curves_made_;
    const auto timed = [report](std::size_t samples, auto build) {
        const auto started = std::chrono::steady_clock::now();
        build();
        const std::chrono::duration<double, std::milli> spent =
            std::chrono::steady_clock::now() - started;
        if (report) {
            log_message("loaded in %f ms (%ld)\n", spent.count(), static_cast<long>(samples));
        }
    };
    const std::int64_t* starts = table.starts.data();
    timed(jitters, [&] {
        jitter_pyramid_.extend(jitters,
                               [starts](std::size_t i) { return starts[i + 1] - starts[i]; });
    });
    const std::int64_t* up_times = table.ups.data();
    timed(ups, [&] { up_pyramid_.extend(ups, [up_times](std::size_t i) { return up_times[i]; }); });
    curves_made_ = true;

    CurvePair pair{Serie::jitter(name, table_, cycles, jitter_pyramid_.pyramid()),
                   Serie::up_time(name, table_, cycles, table.ups.size(), up_pyramid_.pyramid())};
    for (Serie* serie : {pair.jitter.get(), pair.up_time.get()}) {
        serie->period_ns = table.period_ns;
        serie->priority = table.priority;
        serie->has_priority = table.has_priority;
    }
    // A cycle is over when it starts more than 10 % of the period late.
    pair.jitter->over_limit_ns = table.period_ns > 0 ? table.period_ns + table.period_ns / 10 : 0;
    return pair;
}

ValueRange value_range(const Serie& serie) {
    // An empty curve keeps the extremes of no point, which fit no view.
    const SampleExtremes all = serie.extremes(0, serie.size());
    if (serie.size() == 0) {
        return {Parser::kInitialMin, Parser::kInitialMax};
    }
    return {static_cast<double>(all.min) / 1e6, static_cast<double>(all.max) / 1e6};
}

}  // namespace quorl
