#pragma once

#include <imgui.h>

namespace quorl {

// The colour of the next loaded recording. Hues advance by the golden ratio from a start that
// is the same in every run, so neighbours differ clearly and a file keeps its colour from one
// run to the next (as long as the same files are loaded in the same order).
ImVec4 next_curve_color();

}  // namespace quorl
