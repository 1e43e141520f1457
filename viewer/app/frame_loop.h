#pragma once

#include <string>

struct GLFWwindow;

namespace quorl {
class Viewer;
}

namespace quorl::app {

// Runs until the window is closed, drawing the viewer only while something changes: for
// 250 ms after every counted event or wake-up, and while an item is held or text is typed;
// otherwise it sleeps in the event wait, waking at least once a second.
//
// With a `screenshot` path it also draws on its own until the view shows settled
// statistics (or 10 s have passed), writes that frame there as a PNG and ends the loop.
// Returns the exit status: 1 when the screenshot could not be written, else 0.
int run_frame_loop(GLFWwindow* window, Viewer& viewer, const std::string& screenshot);

}  // namespace quorl::app
