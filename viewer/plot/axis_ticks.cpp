#include "axis_ticks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qplot {
namespace {

constexpr int kLabelCapacity = 64;
// A plot never needs more; the cap only bounds the work for degenerate inputs.
constexpr int kMaxTicks = 256;

double power_of_ten(int exponent) {
    return std::pow(10.0, exponent);
}

}  // namespace

double TickStep::value() const {
    return mantissa * power_of_ten(exponent);
}

double TickStep::multiple(double k) const {
    const double scaled = k * mantissa;
    // 10^e is exact for small positive e, 10^-e is not: dividing keeps 0.3 as 3 / 10.
    return exponent >= 0 ? scaled * power_of_ten(exponent) : scaled / power_of_ten(-exponent);
}

TickStep TickStep::next() const {
    switch (mantissa) {
        case 1:
            return {2, exponent};
        case 2:
            return {5, exponent};
        default:
            return {1, exponent + 1};
    }
}

TickStep nice_step(double span, double max_intervals) {
    if (!(span > 0.0) || !std::isfinite(span)) {
        return {};
    }
    if (!(max_intervals >= 1.0)) {
        max_intervals = 1.0;
    }
    const double smallest = span / max_intervals;
    // log10 may round either way near a power of ten: start a decade low and walk up.
    TickStep step{1, static_cast<int>(std::floor(std::log10(smallest))) - 1};
    while (step.value() < smallest * (1.0 - 1e-9)) {
        step = step.next();
    }
    return step;
}

void tick_values(double min, double max, TickStep step, int max_count, std::vector<double>& out) {
    const double size = step.value();
    if (!(size > 0.0) || !std::isfinite(size) || !(max >= min)) {
        return;
    }
    // One step of slack on each side, so that rounding in min / size cannot lose a tick that
    // sits exactly on a bound; the bounds test below decides.
    const double k_first = std::floor(min / size) - 1.0;
    const double k_last = std::ceil(max / size) + 1.0;
    if (!std::isfinite(k_first) || !std::isfinite(k_last)) {
        return;
    }
    const double tolerance = size * 1e-9;
    int count = 0;
    for (double k = k_first; k <= k_last && count < max_count; k += 1.0) {
        if (k + 1.0 == k) {
            break;  // beyond 2^53 consecutive multiples are no longer distinct
        }
        const double value = step.multiple(k);
        if (value < min - tolerance) {
            continue;
        }
        if (value > max + tolerance) {
            break;
        }
        out.push_back(value);
        ++count;
    }
}

void format_tick(double value, Formatter formatter, void* data, char* buff, int size) {
    if (size <= 0) {
        return;
    }
    buff[0] = '\0';
    if (formatter != nullptr) {
        formatter(value, buff, size, data);
    } else {
        std::snprintf(buff, static_cast<size_t>(size), "%g", value);
    }
    buff[size - 1] = '\0';
}

namespace {

// Labels `out.values_scratch` with `label(value, buff)` and measures them.
template <typename Label>
void label_ticks(AxisTicks& out, Label label) {
    out.ticks.clear();
    out.labels.clear();
    out.max_label_size = ImVec2(0.0f, 0.0f);
    char buff[kLabelCapacity];
    for (double value : out.values_scratch) {
        buff[0] = '\0';
        label(value, buff);
        buff[kLabelCapacity - 1] = '\0';
        const int offset = static_cast<int>(out.labels.size());
        for (const char* c = buff; *c != '\0'; ++c) {
            out.labels.push_back(*c);
        }
        out.labels.push_back('\0');
        const ImVec2 label_size = ImGui::CalcTextSize(out.labels.data() + offset);
        out.ticks.push_back({value, offset, label_size});
        out.max_label_size.x = std::max(out.max_label_size.x, label_size.x);
        out.max_label_size.y = std::max(out.max_label_size.y, label_size.y);
    }
}

void fill_ticks(AxisTicks& out, const Range& range, TickStep step, Formatter formatter, void* data) {
    out.values_scratch.clear();
    out.step = step;
    out.step_value = step.value();
    tick_values(range.Min, range.Max, step, kMaxTicks, out.values_scratch);
    label_ticks(out, [&](double value, char* buff) { format_tick(value, formatter, data, buff, kLabelCapacity); });
}

// The multiples of `step` within the range, labelled by the ticker.
void fill_ticker_ticks(AxisTicks& out, const Range& range, double step, const Ticker& ticker) {
    out.values_scratch.clear();
    out.step_value = step;
    const double k_first = std::ceil((range.Min + ticker.shift) / step - 1e-9);
    const double k_last = std::floor((range.Max + ticker.shift) / step + 1e-9);
    for (double k = k_first; k <= k_last && out.values_scratch.size() < kMaxTicks; k += 1.0) {
        if (k + 1.0 == k) {
            break;
        }
        out.values_scratch.push_back(k * step - ticker.shift);
    }
    label_ticks(out, [&](double value, char* buff) { ticker.format(value, step, buff, kLabelCapacity, ticker.data); });
}

}  // namespace

void build_axis_ticks(AxisTicks& out, const Range& range, const TickLayout& layout,
                      Formatter formatter, void* data, const Ticker& ticker) {
    const double span = range.Size();
    const double pixels = std::max(layout.pixels, 1.0f);
    const double max_intervals = pixels / std::max(layout.target_spacing, 1.0f);
    const bool own_steps = ticker.step_at_least != nullptr && ticker.format != nullptr && span > 0.0 &&
                           std::isfinite(span);
    TickStep step = nice_step(span, max_intervals);
    double ticker_step = own_steps ? ticker.step_at_least(span / max_intervals, ticker.data) : 0.0;
    // Each coarser step at least doubles the spacing, so this ends within a few dozen rounds
    // even for absurd labels; the bound is a guard, not a tuning knob.
    for (int round = 0; round < 64; ++round) {
        if (own_steps) {
            fill_ticker_ticks(out, range, ticker_step, ticker);
        } else {
            fill_ticks(out, range, step, formatter, data);
        }
        const float extent = layout.horizontal ? out.max_label_size.x : out.max_label_size.y;
        const double spacing = out.step_value / span * pixels;
        if (out.ticks.size() <= 1 || extent + layout.label_gap <= spacing) {
            return;
        }
        if (own_steps) {
            ticker_step = ticker.step_at_least(ticker_step * (1.0 + 1e-9), ticker.data);
        } else {
            step = step.next();
        }
    }
}

void build_log_axis_ticks(AxisTicks& out, const Range& range, const TickLayout& layout,
                          Formatter formatter, void* data) {
    const double low = std::log10(range.Min);
    const double high = std::log10(range.Max);
    if (!std::isfinite(low) || !std::isfinite(high) || !(high > low)) {
        build_axis_ticks(out, range, layout, formatter, data);
        return;
    }
    const double pixels = std::max(layout.pixels, 1.0f);
    const double pixels_per_decade = pixels / (high - low);
    const auto label = [&](double value, char* buff) {
        format_tick(value, formatter, data, buff, kLabelCapacity);
    };
    const int first = static_cast<int>(std::ceil(low - 1e-9));
    const int last = static_cast<int>(std::floor(high + 1e-9));
    // Decades apart: 1, 2, 5, 10, 20, ... until the labels have room.
    for (TickStep stride{1, 0}; stride.value() <= 1000.0; stride = stride.next()) {
        const int every = static_cast<int>(stride.value());
        out.values_scratch.clear();
        for (int k = first; k <= last && out.values_scratch.size() < kMaxTicks; ++k) {
            if (k % every == 0) {
                out.values_scratch.push_back(std::pow(10.0, k));
            }
        }
        if (out.values_scratch.size() < 2) {
            break;
        }
        label_ticks(out, label);
        out.step_value = every;
        const float extent = layout.horizontal ? out.max_label_size.x : out.max_label_size.y;
        if (extent + layout.label_gap <= every * pixels_per_decade) {
            return;
        }
    }
    if (last - first >= 1) {
        return;  // two decades whose labels overlap even so: keep the widest stride's
    }
    // Less than a decade between two powers of ten: 1, 2 and 5 times them, if they have room.
    out.values_scratch.clear();
    for (int k = first - 1; k <= last; ++k) {
        for (const double mantissa : {1.0, 2.0, 5.0}) {
            const double value = mantissa * std::pow(10.0, k);
            if (value >= range.Min * (1.0 - 1e-9) && value <= range.Max * (1.0 + 1e-9)) {
                out.values_scratch.push_back(value);
            }
        }
    }
    if (out.values_scratch.size() >= 2) {
        label_ticks(out, label);
        out.step_value = 0.0;
        const float extent = layout.horizontal ? out.max_label_size.x : out.max_label_size.y;
        // The closest pair is 5 and 10: log10(2) of a decade apart.
        if (extent + layout.label_gap <= std::log10(2.0) * pixels_per_decade) {
            return;
        }
    }
    build_axis_ticks(out, range, layout, formatter, data);
}

}  // namespace qplot
