#pragma once

#include <string>

namespace quorl::app {

// Where the window keeps its layout between runs: imgui.ini in the user's configuration
// folder ($XDG_CONFIG_HOME/quorl, or ~/.config/quorl), which is made if missing; never the
// folder the viewer was started in. Empty when there is no such folder and it cannot be made:
// the layout is then not kept.
std::string settings_file();

}  // namespace quorl::app
