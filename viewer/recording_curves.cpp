#include "recording_curves.h"

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <utility>

#include "core/byte_order.h"
#include "core/huge_pages.h"
#include "core/log.h"
#include "core/parser.h"

namespace quorl {

namespace {

// Makes room for `cycles` in a column, in huge pages where the system has them, faulted in on
// several threads ahead of the cycles that fill it. The faulting of the column's earlier room
// ends first: the column may move.
void reserve_column(std::vector<std::int64_t>& column, std::size_t cycles,
                    std::unique_ptr<FaultAhead>& ahead) {
    ahead.reset();
    column.reserve(cycles);
    advise_huge_pages(column);
    ahead = fault_ahead_reserved(column);
}

// The cycles of a batch of ticks (start, end, start, end...) as one column of the table: the
// starts since the recording's start, or the up times. Random access, so that a column takes
// a batch's cycles in one insert; its values are made as they are read, so it hands them out
// by value, which C++20's random access iterators allow (the older requirements do not).
template <bool UpTimes>
class CycleColumn {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::int64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::int64_t*;
    using reference = std::int64_t;

    CycleColumn() = default;
    CycleColumn(const std::int64_t* cycle, std::int64_t start) : cycle_(cycle), start_(start) {}

    std::int64_t operator*() const { return (*this)[0]; }
    std::int64_t operator[](difference_type n) const {
        const std::int64_t* ticks = cycle_ + 2 * n;
        const std::int64_t begin = wrapping_sub(ticks[0], start_);
        if constexpr (UpTimes) {
            return wrapping_sub(wrapping_sub(ticks[1], start_), begin);
        } else {
            return begin;
        }
    }
    CycleColumn& operator++() { return *this += 1; }
    CycleColumn operator++(int) {
        CycleColumn before = *this;
        *this += 1;
        return before;
    }
    CycleColumn& operator--() { return *this -= 1; }
    CycleColumn operator--(int) {
        CycleColumn before = *this;
        *this -= 1;
        return before;
    }
    CycleColumn& operator+=(difference_type n) {
        cycle_ += 2 * n;
        return *this;
    }
    CycleColumn& operator-=(difference_type n) { return *this += -n; }
    CycleColumn operator+(difference_type n) const { return CycleColumn(*this) += n; }
    friend CycleColumn operator+(difference_type n, const CycleColumn& at) { return at + n; }
    CycleColumn operator-(difference_type n) const { return CycleColumn(*this) -= n; }
    difference_type operator-(const CycleColumn& other) const {
        return (cycle_ - other.cycle_) / 2;
    }
    bool operator==(const CycleColumn& other) const { return cycle_ == other.cycle_; }
    auto operator<=>(const CycleColumn& other) const { return cycle_ <=> other.cycle_; }

  private:
    const std::int64_t* cycle_ = nullptr;
    std::int64_t start_ = 0;
};

// The library may take any operation of the category it is told.
static_assert(std::random_access_iterator<CycleColumn<false>>);
static_assert(std::random_access_iterator<CycleColumn<true>>);

// Recordings at least this long build their pyramids on threads of their own, which then
// take in this many cycles at a time.
constexpr std::size_t kWorkerCycles = std::size_t{1} << 22;
constexpr std::size_t kWorkerStep = std::size_t{1} << 16;

}  // namespace

RecordingCurves::RecordingCurves(std::int64_t start, std::size_t cycles)
    : table_(std::make_shared<CycleTable>()),
      start_(start),
      jitter_worker_(jitter_pyramid_, PyramidWorker::Samples::StartDifferences,
                     cycles >= kWorkerCycles),
      up_worker_(up_pyramid_, PyramidWorker::Samples::Values, cycles >= kWorkerCycles) {
    reserve_column(table_->starts, cycles, starts_ahead_);
    reserve_column(table_->ups, cycles, ups_ahead_);
    jitter_pyramid_.reserve(cycles);
    up_pyramid_.reserve(cycles);
}

void RecordingCurves::wait_for_workers() {
    jitter_worker_.wait();
    up_worker_.wait();
}

void RecordingCurves::make_room(std::size_t ticks) {
    CycleTable& table = *table_;
    const std::size_t needed = table.starts.size() + ticks / 2 + 1;
    if (needed <= table.starts.capacity() && needed <= table.ups.capacity()) {
        return;
    }
    const std::size_t room = std::max(needed, table.starts.size() * 2);
    wait_for_workers();  // they read the columns where they are
    if (!curves_made_) {
        reserve_column(table.starts, room, starts_ahead_);
        reserve_column(table.ups, room, ups_ahead_);
        return;
    }
    // Curves made earlier point into this table: they keep it, and the cycles go on in a copy.
    starts_ahead_.reset();
    ups_ahead_.reset();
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
    if (count == 0) {
        return;
    }
    make_room(count);
    CycleTable& table = *table_;
    std::vector<std::int64_t>& starts = table.starts;
    std::vector<std::int64_t>& ups = table.ups;
    if (starts_ahead_) {
        const std::size_t cycles = count / 2 + 1;  // at most, which make_room made room for
        starts_ahead_->reach(starts.data() + starts.size() + cycles);
        ups_ahead_->reach(ups.data() + ups.size() + cycles);
    }
    // Times since the recording's start, wrapping as the parser does.
    const std::int64_t start = start_;
    std::size_t i = 0;
    if (starts.size() != ups.size()) {
        // The cycle the last batch started ends here.
        ups.push_back(wrapping_sub(wrapping_sub(times[0], start), starts.back()));
        i = 1;
    }
    // Whole cycles, a column at a time: one room check and one tight loop each, where
    // pushing back cycle by cycle stored each column's end at every step.
    const std::size_t pairs_end = i + (count - i) / 2 * 2;
    starts.insert(starts.end(), CycleColumn<false>(times + i, start),
                  CycleColumn<false>(times + pairs_end, start));
    ups.insert(ups.end(), CycleColumn<true>(times + i, start),
               CycleColumn<true>(times + pairs_end, start));
    i = pairs_end;
    if (i < count) {
        starts.push_back(wrapping_sub(times[i], start));
    }
    last_ = wrapping_sub(times[count - 1], start);
    extend_pyramids();
}

void RecordingCurves::extend_pyramids(bool now) {
    const CycleTable& table = *table_;
    const std::size_t cycles = table.starts.size();
    // Workers on threads of their own are woken only once enough cycles came.
    if (jitter_worker_.own_thread() && !now && cycles < handed_to_workers_ + kWorkerStep) {
        return;
    }
    jitter_worker_.extend(cycles == 0 ? 0 : cycles - 1, table.starts.data());
    up_worker_.extend(table.ups.size(), table.ups.data());
    handed_to_workers_ = cycles;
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
    // Giving room back moves the columns: the workers must be done with them, and the faulting
    // threads must stop touching their room first.
    wait_for_workers();
    starts_ahead_.reset();
    ups_ahead_.reset();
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
    // The batches have built the pyramids as far as whole leaves go; this only catches up.
    extend_pyramids(true);
    wait_for_workers();
    // The first curves of a file say what building them cost, one line each; the extensions
    // that follow a growing file say nothing.
    if (!curves_made_) {
        for (const auto& [spent, samples] :
             {std::pair{jitter_worker_.spent(), jitters}, std::pair{up_worker_.spent(), ups}}) {
            const std::chrono::duration<double, std::milli> ms = spent;
            log_message("loaded in %f ms (%ld)\n", ms.count(), static_cast<long>(samples));
        }
    }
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
