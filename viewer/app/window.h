#pragma once

struct GLFWwindow;

namespace quorl::app {

// GLFW's error callback: every GLFW error goes to standard error, nothing else happens.
void glfw_error_callback(int error, const char* description);

// The factor for window, style and font sizes: the primary monitor's horizontal content
// scale; 1.0 on Wayland (which scales windows itself) and when there is no monitor.
float content_scale();

// The window's size at `scale`: 1280 x 800 scaled, no larger than the primary monitor's work
// area (the screen less panels and docks).
struct WindowSize {
    int width;
    int height;
};
WindowSize initial_window_size(float scale);

// Reads how many samples the hardware can give the default framebuffer (0 when the query
// fails), turns multisampling on from 4, and says which way lines are smoothed.
int set_up_multisampling();

// Installs the callbacks that make every window event count in quorl::frame_requests. To be
// called before Dear ImGui's GLFW backend installs its own, which then chains to these.
void install_counting_callbacks(GLFWwindow* window);

// Lets other threads wake the frame loop with an empty GLFW event (quorl::wake_frame_loop),
// from after GLFW is initialised until stop_waking_frame_loop; a wake-up after that posts
// nothing, so a late statistics worker never calls into a terminated GLFW.
void start_waking_frame_loop();
void stop_waking_frame_loop();

}  // namespace quorl::app
