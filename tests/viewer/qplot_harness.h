#pragma once

// Runs plots of the qplot layer on a headless Dear ImGui context and reads back what they
// drew, for the plotting layer's tests.

#include <imgui.h>

#include <functional>
#include <vector>

#include "plot/plot.h"
#include "viewer/headless_imgui.h"

namespace quorl::testing {

// What the plot reported in the last frame, read between its items and EndPlot.
struct PlotSeen {
    bool began = false;
    qplot::Rect limits;
    ImVec2 pos;  // plot area, screen pixels
    ImVec2 size;
    bool hovered = false;
    qplot::PlotPoint mouse;
    bool left_dragging = false;  // ImGui::IsMouseDragging(0) during the frame
};

// One full-screen window holding the plot "##Plot" (size -1, -1) every frame. Tests set what
// runs before BeginPlot (SetNext* calls) and between BeginPlot and EndPlot (items), then drive
// the mouse; every input call queues one event and runs one frame, as a user's input arrives.
class PlotHarness {
  public:
    PlotHarness();
    ~PlotHarness();
    PlotHarness(const PlotHarness&) = delete;
    PlotHarness& operator=(const PlotHarness&) = delete;

    std::function<void()> before_plot;
    std::function<void()> items;
    int flags = 0;

    // One frame of the plot scene.
    ImDrawData& step();
    // One frame running `body` inside the host window instead of the plot scene.
    ImDrawData& frame(const std::function<void()>& body);

    void move_mouse(ImVec2 pos);
    void press(ImGuiMouseButton button);
    void release(ImGuiMouseButton button);
    void click(ImGuiMouseButton button);
    void double_click(ImGuiMouseButton button);
    void wheel(float notches);
    // Press at `from`, move to each point of `path` (one frame each), release at the last.
    void drag(ImGuiMouseButton button, ImVec2 from, const std::vector<ImVec2>& path);

    // Dear ImGui's anti-aliased lines on or off; off, every segment is one quad (see
    // line_segments).
    void set_antialiased_lines(bool on);

    const PlotSeen& seen() const { return seen_; }
    ImDrawData& last_draw_data() { return *last_; }
    HeadlessImGui& gui() { return gui_; }
    qplot::Context* plot_context() const { return context_; }

    // The screen point of a plot point, by the last frame's transform.
    ImVec2 to_pixels(double x, double y) const;
    // The centre of the legend's swatch in row `row`, by the layout rules of the legend.
    ImVec2 legend_row(int row) const;

  private:
    HeadlessImGui gui_;
    qplot::Context* context_;
    PlotSeen seen_;
    ImDrawData* last_ = nullptr;
};

// Colours that no theme uses, so a test finds exactly the items it drew with them.
constexpr ImVec4 kMagenta{1.0f, 0.0f, 1.0f, 1.0f};
constexpr ImU32 kMagentaU32 = IM_COL32(255, 0, 255, 255);
constexpr ImVec4 kGreen{0.0f, 1.0f, 0.0f, 1.0f};
constexpr ImU32 kGreenU32 = IM_COL32(0, 255, 0, 255);

// A line segment in screen pixels, as a polyline put it into a draw list.
struct Segment {
    ImVec2 a;
    ImVec2 b;
};

// The segments of the non-anti-aliased lines drawn in `color` (Dear ImGui draws each segment
// of such a line as one quad of four vertices). Needs style.AntiAliasedLines off.
std::vector<Segment> line_segments(const ImDrawData& draw_data, ImU32 color);

// Vertices of `color` in all draw lists.
std::vector<ImVec2> vertices_of(const ImDrawData& draw_data, ImU32 color);

// Every vertex in `draw_data` with its colour, and the clip rectangle of the command that
// draws it.
struct DrawnVertex {
    ImVec2 pos;
    ImU32 color;
    ImVec4 clip;
};
std::vector<DrawnVertex> drawn_vertices(const ImDrawData& draw_data);

}  // namespace quorl::testing
