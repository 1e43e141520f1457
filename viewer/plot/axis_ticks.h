#pragma once

// Tick positions and labels of one axis: steps of 1, 2 or 5 times a power of ten, as few as
// needed for the labels not to overlap.

#include <vector>

#include "plot.h"

namespace qplot {

// A tick step: mantissa (1, 2 or 5) times ten to the exponent. Kept apart rather than as one
// double so that tick values come out as the shortest decimals (3 * 1 / 10, not 3 * 0.1).
struct TickStep {
    int mantissa = 1;
    int exponent = 0;

    double value() const;
    // The tick value k * step, computed so that decimal steps give exact-looking decimals.
    double multiple(double k) const;
    // The next larger step: 1 -> 2 -> 5 -> 10.
    TickStep next() const;
};

// The smallest step that cuts `span` into at most `max_intervals` intervals. A span that is
// not finite and positive gets the step 1.
TickStep nice_step(double span, double max_intervals);

// Appends to `out` the multiples of `step` within [min, max] (bounds included), in increasing
// order, at most `max_count` of them.
void tick_values(double min, double max, TickStep step, int max_count, std::vector<double>& out);

// Prints `value` with `formatter` (or "%g" when null) into `buff`, always terminated.
void format_tick(double value, Formatter formatter, void* data, char* buff, int size);

// The ticks of one axis for one frame, with their labels.
struct AxisTicks {
    struct Tick {
        double value;
        int label_offset;  // into `labels`, terminated
        ImVec2 label_size;
    };
    std::vector<Tick> ticks;
    std::vector<char> labels;
    std::vector<double> values_scratch;
    TickStep step;            // of decimal ticks
    double step_value = 0.0;  // of either kind
    ImVec2 max_label_size;

    const char* label(const Tick& tick) const { return labels.data() + tick.label_offset; }
};

// How one axis lays its ticks out: the length it has in pixels, the spacing wanted between
// ticks, the least gap between neighbouring labels, and which label extent lines up along
// the axis (width for a horizontal axis, height for a vertical one).
struct TickLayout {
    float pixels = 0.0f;
    float target_spacing = 100.0f;
    float label_gap = 8.0f;
    bool horizontal = true;
};

// Fills `out` with the ticks of [min, max]: starts from the step that gives about one tick
// per `target_spacing` pixels and takes coarser steps until no two labels overlap. Measures
// labels with the current Dear ImGui font, so it runs inside a frame.
// With a `ticker` whose functions are set, its steps and labels are used instead.
void build_axis_ticks(AxisTicks& out, const Range& range, const TickLayout& layout,
                      Formatter formatter, void* data, const Ticker& ticker = Ticker{});

// The same for a log axis (`range` positive): ticks on powers of ten, every second, fifth,
// tenth... of them when labels would overlap; on 1, 2 and 5 times powers of ten when the range
// holds fewer than two powers of ten, and on linear steps when it holds fewer than two of those.
void build_log_axis_ticks(AxisTicks& out, const Range& range, const TickLayout& layout,
                          Formatter formatter, void* data);

}  // namespace qplot
