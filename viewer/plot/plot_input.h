#pragma once

// The mouse on a plot: pan with the left button, zoom with the wheel, box zoom with the right
// button, fit with a left double-click; and the rules that keep limits usable afterwards.

#include "plot_context.h"

namespace qplot {

// Limits that stay finite and ordered with a span the pixels can still resolve, whatever a
// zoom or fit asked for. A NaN bound brings back `previous`. A `log` axis also stays above 0.
void constrain_range(Range& range, const Range& previous, bool log = false);

// Which part of the plot's frame lies under `pos`.
Region region_at(const PlotState& plot, const ImVec2& pos);

// Reads this frame's mouse for a plot whose layout is done and moves its limits. `pressed` is
// true on the frame a mouse button went down over the plot's frame.
void handle_input(PlotState& plot, bool pressed);

// Moves the fitted axes onto the extent of the data submitted this frame (from EndPlot).
void apply_fits(PlotState& plot);

// The box of a right-button drag in progress, over the items.
void draw_box_zoom(const PlotState& plot);

}  // namespace qplot
