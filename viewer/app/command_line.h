#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorl::app {

// What the command line asks the viewer to do.
struct Options {
    // Files, folders and glob results to load, in command-line order; all exist.
    std::vector<std::string> paths;
    // PNG to write once the first view is drawn and its statistics are in; empty for none.
    std::string screenshot;
    // Extend the curves of files that grow while they are shown.
    bool follow = false;
    // Print each drawn frame's CPU and wall time on standard output.
    bool frame_times = false;
};

// Either the options to run with, or the status to exit with right away (help, version, an
// error already reported).
struct CommandLine {
    std::optional<Options> options;
    int exit_status = 0;
};

// Parses the arguments and builds the path list: --latest picks the newest subdirectory of
// its folder, otherwise every input is glob-expanded ("." without inputs), then every path
// must exist. Help and version go to standard output, errors to standard error. Opens no
// window, so it may run without a display.
CommandLine read_command_line(int argc, const char* const* argv);

}  // namespace quorl::app
