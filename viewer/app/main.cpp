// quorl_gui: the viewer of tick files. Turns the command line into a path list, opens one
// OpenGL window, loads the recordings and draws them while something changes.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <optional>
#include <string>

#include "command_line.h"
#include "fonts.h"
#include "frame_loop.h"
#include "plot/plot.h"
#include "settings_file.h"
#include "viewer/viewer.h"
#include "window.h"

int main(int argc, char** argv) {
    // Declared first so that it is destroyed last: its plots, series and statistics workers
    // outlive the window and the GUI contexts.
    std::optional<quorl::Viewer> viewer;

    const quorl::app::CommandLine command_line = quorl::app::read_command_line(argc, argv);
    if (!command_line.options) {
        return command_line.exit_status;
    }
    const quorl::app::Options& options = *command_line.options;

    glfwSetErrorCallback(quorl::app::glfw_error_callback);
    if (glfwInit() == GLFW_FALSE) {
        return 1;  // the error callback has told why
    }
    // Reading starts before the window is made: on a second processor, the files are read
    // while the window system, OpenGL and the fonts start up. What the loader finishes before
    // the frame loop runs is taken in by its first frame.
    viewer.emplace();
    viewer->set_following(options.follow);
    viewer->start_loading(options.paths);

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_SAMPLES, 4);

    const float scale = quorl::app::content_scale();
    const quorl::app::WindowSize size = quorl::app::initial_window_size(scale);
    GLFWwindow* window = glfwCreateWindow(size.width, size.height, "Quorl", nullptr, nullptr);
    if (window == nullptr) {
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    const int max_samples = quorl::app::set_up_multisampling();

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    qplot::Context* plot_context = qplot::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Outlives the context, which reads it when it saves the layout at its end.
    const std::string settings = quorl::app::settings_file();
    io.IniFilename = settings.empty() ? nullptr : settings.c_str();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.ScaleAllSizes(scale);
    // Without hardware samples Dear ImGui smooths the lines itself.
    style.AntiAliasedLines = max_samples < 4;
    style.FontScaleDpi = scale;

    quorl::app::install_counting_callbacks(window);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    quorl::app::load_fonts(*io.Fonts);

    quorl::app::start_waking_frame_loop();

    const int status =
        quorl::app::run_frame_loop(window, *viewer, options.screenshot, options.frame_times);

    quorl::app::stop_waking_frame_loop();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    qplot::DestroyContext(plot_context);
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    viewer.reset();
    return status;
}
