#pragma once

// The legend: one row per item submitted this frame that has a visible label, in submission
// order, in the top-left corner of the plot area. A click on a row shows or hides its item.

#include "plot_context.h"

namespace qplot {

// Draws the legend of this frame's items, toggles the item whose row was clicked, and keeps
// the legend's rectangle for the next frame's input. Called from EndPlot.
void draw_legend(PlotState& plot);

}  // namespace qplot
