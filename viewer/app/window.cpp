/*
 * Feeds the frame loop's two signals: window events raise quorl::frame_requests, and wake-ups from
 * other threads become empty GLFW events. The callbacks ignore their arguments and only count. A
 * wake-up goes through the wake_frame_loop pointer and then the glfw_running check, so starting
 * and stopping have to keep both in step. The remaining helpers choose scale, size and line
 * smoothing; the monitor queries need an initialised GLFW, and the multisampling query a current
 * OpenGL context.
 */
#include "window.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "viewer/frame_requests.h"

// The enum comes with OpenGL 3.0 and may be missing from an older <GL/gl.h>.
#ifndef GL_MAX_SAMPLES
#define GL_MAX_SAMPLES 0x8D57
#endif
#ifndef GL_MULTISAMPLE
#define GL_MULTISAMPLE 0x809D
#endif

namespace quorl::app {
namespace {

// main's GLFW_SAMPLES hint and its test for software line smoothing use the same 4, so the three
// change together.
constexpr int kWantedSamples = 4;

// Atomic because worker threads raise the same counter through request_frames_from_worker.
void count() {
    frame_requests.fetch_add(1);
}

void on_refresh(GLFWwindow*) {
    count();
}
void on_focus(GLFWwindow*, int) {
    count();
}
void on_framebuffer_size(GLFWwindow*, int, int) {
    count();
}
void on_mouse_button(GLFWwindow*, int, int, int) {
    count();
}
void on_cursor_pos(GLFWwindow*, double, double) {
    count();
}
void on_cursor_enter(GLFWwindow*, int) {
    count();
}
void on_scroll(GLFWwindow*, double, double) {
    count();
}
void on_key(GLFWwindow*, int, int, int, int) {
    count();
}
void on_char(GLFWwindow*, unsigned int) {
    count();
}

// Held while posting, so that stop_waking_frame_loop returns only when no post is under way.
std::mutex wake_mutex;
bool glfw_running = false;

void post_empty_event() {
    std::lock_guard<std::mutex> lock(wake_mutex);
    // A worker may have loaded the pointer to this function just before it was cleared; the flag
    // makes such a late call do nothing.
    if (glfw_running) {
        glfwPostEmptyEvent();
    }
}

}  // namespace

void glfw_error_callback(int error, const char* description) {
    std::fprintf(stderr, "GLFW Error %d: %s\n", error, description);
}

float content_scale() {
#if GLFW_VERSION_MAJOR > 3 || (GLFW_VERSION_MAJOR == 3 && GLFW_VERSION_MINOR >= 4)
    if (glfwGetPlatform() == GLFW_PLATFORM_WAYLAND) {
        return 1.0f;
    }
#endif
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (monitor == nullptr) {
        return 1.0f;
    }
    float x_scale = 1.0f;
    float y_scale = 1.0f;
    glfwGetMonitorContentScale(monitor, &x_scale, &y_scale);
    // GLFW answers 0 when the query fails; that would make a window of no size.
    return x_scale > 0.0f ? x_scale : 1.0f;
}

WindowSize initial_window_size(float scale) {
    // Fractions are cut off. A scale of 1.5 asks for 1920 x 1200, which a work area of 1920 x 1160
    // reduces to 1920 x 1160.
    WindowSize size{static_cast<int>(1280 * scale), static_cast<int>(800 * scale)};
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        glfwGetMonitorWorkarea(monitor, &x, &y, &width, &height);
        // A failed query leaves zeros, and clamping to those would give a window of no size.
        if (width > 0 && height > 0) {
            size.width = std::min(size.width, width);
            size.height = std::min(size.height, height);
        }
    }
    return size;
}

int set_up_multisampling() {
    GLint max_samples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    if (max_samples < kWantedSamples) {
        std::printf("Hardware MSAA not supported (max samples: %d), using software anti-aliasing\n",
                    max_samples);
    } else {
        glEnable(GL_MULTISAMPLE);
        std::printf("Hardware MSAA enabled (%d samples max)\n", max_samples);
    }
    return max_samples;
}

void install_counting_callbacks(GLFWwindow* window) {
    // GLFW holds one callback per event and window, so setting these later would replace the
    // backend's.
    glfwSetWindowRefreshCallback(window, on_refresh);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetFramebufferSizeCallback(window, on_framebuffer_size);
    glfwSetMouseButtonCallback(window, on_mouse_button);
    glfwSetCursorPosCallback(window, on_cursor_pos);
    glfwSetCursorEnterCallback(window, on_cursor_enter);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
}

void start_waking_frame_loop() {
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        glfw_running = true;
    }
    // Published after the flag is set, so that a worker that sees the pointer does not have its
    // wake-up dropped.
    wake_frame_loop.store(&post_empty_event);
}

void stop_waking_frame_loop() {
    wake_frame_loop.store(nullptr);
    std::lock_guard<std::mutex> lock(wake_mutex);
    glfw_running = false;
}

}  // namespace quorl::app
