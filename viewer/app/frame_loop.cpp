#include "frame_loop.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "screenshot.h"
#include "viewer/frame_requests.h"
#include "viewer/viewer.h"

namespace quorl::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kIdleWaitSeconds = 1.0;
constexpr auto kIconifiedSleep = 10ms;
// The first frame lays out the window and fits the plots; the picture waits for it.
constexpr int kFramesBeforeScreenshot = 2;
// A picture is taken this long after the files are read even if the statistics never settle.
constexpr auto kScreenshotPatience = 10s;
// How long a picture waiting for its statistics sleeps at most: their end wakes the loop anyway.
constexpr double kStatisticsWaitSeconds = 0.05;

// The host window covers the whole framebuffer, so its background is not drawn: blending it
// over the clear colour on every pixel cost a software renderer a fifth of each frame. The
// framebuffer is cleared to the colour that blend gives instead, worked out in the 8-bit
// steps the blend takes, so that not a pixel changes.
ImVec4 host_background() {
    const ImVec4 clear{0.45f, 0.55f, 0.60f, 1.00f};
    const ImVec4 window = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    const auto level = [](float value) { return std::lround(std::clamp(value, 0.0f, 1.0f) * 255); };
    const long alpha = level(window.w);
    const auto over = [&](float top, float below) {
        const long blended = (level(top) * alpha + level(below) * (255 - alpha) + 127) / 255;
        return static_cast<float>(blended) / 255.0f;
    };
    return {over(window.x, clear.x), over(window.y, clear.y), over(window.z, clear.z), 1.0f};
}

// One frame of the host window with the viewer's content, rendered into the back buffer.
// Returns whether the view has settled: another frame would show the same picture.
bool render_frame(GLFWwindow* window, Viewer& viewer) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    // A transparent background adds no vertices; the window keeps its borders, which
    // ImGuiWindowFlags_NoBackground would drop.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    ImGui::Begin("Vistrel", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_MenuBar);
    ImGui::PopStyleColor();
    viewer.draw_frame();
    ImGui::End();

    // Typing and dragging produce no window events while the keys or buttons are held.
    const bool settled =
        viewer.view_settled() && !ImGui::IsAnyItemActive() && !ImGui::GetIO().WantTextInput;

    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 clear = host_background();
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    return settled;
}

// Where a frame's time goes: the renderer may rasterise on threads of its own and the
// statistics run on workers, so the process's CPU time is read beside the main thread's.
struct FrameClock {
    double thread_cpu_ms = 0.0;
    double process_cpu_ms = 0.0;
    double wall_ms = 0.0;
};

double read_ms(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

FrameClock read_frame_clock() {
    return {read_ms(CLOCK_THREAD_CPUTIME_ID), read_ms(CLOCK_PROCESS_CPUTIME_ID),
            read_ms(CLOCK_MONOTONIC)};
}

// Flushed at once, so that a program reading the lines sees each frame as it ends.
void print_frame_time(int frame, const FrameClock& start, const FrameClock& end) {
    std::printf("frame %d: %.3f ms CPU main thread, %.3f ms CPU process, %.3f ms wall\n", frame,
                end.thread_cpu_ms - start.thread_cpu_ms, end.process_cpu_ms - start.process_cpu_ms,
                end.wall_ms - start.wall_ms);
    std::fflush(stdout);
}

int save_screenshot(GLFWwindow* window, const std::string& path) {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    if (const std::error_code error = write_png(path, read_back_buffer(width, height))) {
        std::fprintf(stderr, "Error: cannot write screenshot '%s': %s\n", path.c_str(),
                     error.message().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int run_frame_loop(GLFWwindow* window, Viewer& viewer, const std::string& screenshot,
                   bool frame_times) {
    const bool taking_screenshot = !screenshot.empty();
    // Counted from the end of loading: reading a long recording may take longer than that.
    std::optional<Clock::time_point> screenshot_due;
    int frames_drawn = 0;
    int status = 0;

    // Counted in frames, not in time: a frame of a software renderer may take longer than
    // any time window, and the picture must still reach its settled state.
    int frames_since_event = 0;
    bool settled = false;
    std::int64_t last = frame_requests.load();
    std::int64_t last_progress = progress_requests.load();
    std::int64_t requests_before_frame = last;
    while (!glfwWindowShouldClose(window)) {
        // While files are read, their progress brings the frames as it does in a window:
        // drawing flat out would take the processor from the reading.
        const bool drawing_picture = taking_screenshot && !viewer.loading();
        if (drawing_picture && !screenshot_due) {
            screenshot_due = Clock::now() + kScreenshotPatience;
        }
        if (draw_another_frame(frames_since_event, settled) || drawing_picture) {
            glfwPollEvents();
        } else {
            glfwWaitEventsTimeout(kIdleWaitSeconds);
        }
        if (glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0) {
            std::this_thread::sleep_for(kIconifiedSleep);
            // Restoring the window sends events, which bring the frames back.
            frames_since_event = kFramesAfterEvent;
            settled = true;
            continue;
        }
        const std::int64_t requests = frame_requests.load();
        // A picture in the making is drawn frame after frame: it must not wait for an event
        // that announces the statistics before their result can be taken.
        if (requests != last || drawing_picture) {
            frames_since_event = 0;
        }
        const std::int64_t progress = progress_requests.load();
        if (progress != last_progress) {
            frames_since_event = std::min(frames_since_event, kFramesAfterEvent - 1);
        }
        last_progress = progress;
        const bool overdue = screenshot_due && Clock::now() >= *screenshot_due;
        // Frames drawn while the picture's statistics are computed would show nothing new and
        // take the processors from the computation, a pass over every sample in view. The
        // worker's wake-up after its result is ready moves the requests past those seen before
        // the last frame began.
        if (drawing_picture && !overdue && frames_drawn >= kFramesBeforeScreenshot &&
            viewer.statistics_computing() && requests == requests_before_frame) {
            glfwWaitEventsTimeout(kStatisticsWaitSeconds);
            continue;
        }
        if (draw_another_frame(frames_since_event, settled) || overdue) {
            // Statistics taken in by an earlier frame are on screen in this one.
            const bool capture =
                taking_screenshot && (overdue || (frames_drawn >= kFramesBeforeScreenshot &&
                                                  viewer.statistics_settled()));
            requests_before_frame = requests;
            const FrameClock frame_start = frame_times ? read_frame_clock() : FrameClock{};
            settled = render_frame(window, viewer);
            ++frames_drawn;
            frames_since_event = std::min(frames_since_event + 1, kFramesAfterEvent);
            if (capture) {
                status = save_screenshot(window, screenshot);
                glfwSetWindowShouldClose(window, GLFW_TRUE);
            }
            glfwSwapBuffers(window);
            if (frame_times) {
                print_frame_time(frames_drawn, frame_start, read_frame_clock());
            }
        }
        last = requests;
    }
    return status;
}

}  // namespace quorl::app
