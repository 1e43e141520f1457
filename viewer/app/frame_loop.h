#pragma once

#include <string>

struct GLFWwindow;

namespace quorl {
class Viewer;
}

namespace quorl::app {

// Runs until the window is closed, drawing the viewer only while something changes: for a
// few frames after every counted event or wake-up, then until the view has settled (results
// taken in, hover resolved, no item held, no text typed); otherwise it sleeps in the event
// wait, waking at least once a second.
//
// With a `screenshot` path it also draws on its own, once the files are read, until the view
// shows settled statistics (or 10 s have passed), writes that frame there as a PNG and ends
// the loop.
// Returns the exit status: 1 when the screenshot could not be written, else 0.
//
// With `frame_times` every drawn frame, from its start to its swap, prints one line on
// standard output: "frame N: T ms CPU main thread, P ms CPU process, W ms wall".
int run_frame_loop(GLFWwindow* window, Viewer& viewer, const std::string& screenshot,
                   bool frame_times = false);

}  // namespace quorl::app
