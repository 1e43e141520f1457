/*
 * Puts each frame into one undecorated host window, submits the plot there and copies its limits,
 * rectangle, hover state and mouse position into seen_ while the plot is still open. The input
 * calls queue an event on the headless context and then run step(), so its effect is read
 * afterwards from seen() or the draw data. The pixel helpers work from that snapshot, so they need
 * a step() whose plot began. The free functions walk finished draw lists and recover segments,
 * positions or indexed vertices by colour or by command.
 */
#include "viewer/qplot_harness.h"

#include <cmath>

namespace quorl::testing {

PlotHarness::PlotHarness() : context_(qplot::CreateContext()) {
    qplot::SetCurrentContext(context_);
    // As the OpenGL 3 backend does: big curves need more vertices than 16-bit indices reach
    // from one base, so draw commands carry a vertex offset.
    gui_.io().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
}

// The body runs before the members are destroyed, so the plot context goes while gui_ still
// exists.
PlotHarness::~PlotHarness() {
    qplot::DestroyContext(context_);
}

ImDrawData& PlotHarness::frame(const std::function<void()>& body) {
    // Another harness may have made its own context current since this one was built.
    qplot::SetCurrentContext(context_);
    // last_ is null until this first runs, so last_draw_data() needs a frame before it.
    last_ = &gui_.frame([&] {
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(HeadlessImGui::kDefaultDisplaySize);
        ImGui::Begin("Host", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings);
        body();
        ImGui::End();
    });
    return *last_;
}

ImDrawData& PlotHarness::step() {
    return frame([&] {
        // Both callbacks are optional; calling an empty std::function would throw.
        if (before_plot) {
            before_plot();
        }
        // Cleared before BeginPlot, so a plot that does not begin leaves the defaults and not the
        // previous frame's values.
        seen_ = PlotSeen{};
        if (qplot::BeginPlot("##Plot", ImVec2(-1, -1), flags)) {
            if (items) {
                items();
            }
            seen_.began = true;
            seen_.limits = qplot::GetPlotLimits();
            seen_.pos = qplot::GetPlotPos();
            seen_.size = qplot::GetPlotSize();
            seen_.hovered = qplot::IsPlotHovered();
            seen_.mouse = qplot::GetPlotMousePos();
            seen_.left_dragging = ImGui::IsMouseDragging(ImGuiMouseButton_Left);
            qplot::EndPlot();
        }
    });
}

void PlotHarness::set_antialiased_lines(bool on) {
    // GetStyle() returns the style of the current context, so this harness's own is selected
    // first.
    ImGui::SetCurrentContext(gui_.context());
    ImGui::GetStyle().AntiAliasedLines = on;
}

void PlotHarness::move_mouse(ImVec2 pos) {
    gui_.io().AddMousePosEvent(pos.x, pos.y);
    step();
}

void PlotHarness::press(ImGuiMouseButton button) {
    gui_.io().AddMouseButtonEvent(button, true);
    step();
}

void PlotHarness::release(ImGuiMouseButton button) {
    gui_.io().AddMouseButtonEvent(button, false);
    step();
}

void PlotHarness::click(ImGuiMouseButton button) {
    press(button);
    release(button);
}

// Spans four frames; Dear ImGui pairs the presses by the time and distance between them.
void PlotHarness::double_click(ImGuiMouseButton button) {
    click(button);
    click(button);
}

void PlotHarness::wheel(float notches) {
    gui_.io().AddMouseWheelEvent(0.0f, notches);
    step();
}

// Takes path.size() + 3 frames: two points give five. An empty path amounts to a click at `from`.
void PlotHarness::drag(ImGuiMouseButton button, ImVec2 from, const std::vector<ImVec2>& path) {
    move_mouse(from);
    press(button);
    for (const ImVec2& point : path) {
        move_mouse(point);
    }
    release(button);
}

ImVec2 PlotHarness::to_pixels(double x, double y) const {
    const qplot::Rect& l = seen_.limits;
    return ImVec2(
        static_cast<float>(seen_.pos.x + (x - l.X.Min) / l.X.Size() * seen_.size.x),
        static_cast<float>(seen_.pos.y + seen_.size.y - (y - l.Y.Min) / l.Y.Size() * seen_.size.y));
}

ImVec2 PlotHarness::legend_row(int row) const {
    ImGui::SetCurrentContext(gui_.context());
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetFontSize();
    // With a 13 pixel font and ItemSpacing.y of 4 the pitch is 15, so row 2 is centred 36.5 below
    // top.
    const float pitch = line + std::floor(style.ItemSpacing.y * 0.5f);
    const float left = seen_.pos.x + style.WindowPadding.x + style.FramePadding.x;
    const float top = seen_.pos.y + style.WindowPadding.y + style.FramePadding.y;
    return ImVec2(left + line * 0.5f, top + static_cast<float>(row) * pitch + line * 0.5f);
}

std::vector<Segment> line_segments(const ImDrawData& draw_data, ImU32 color) {
    std::vector<Segment> segments;
    for (const ImDrawList* list : draw_data.CmdLists) {
        const ImVector<ImDrawVert>& v = list->VtxBuffer;
        for (int i = 0; i + 3 < v.Size;) {
            const bool quad = v[i].col == color && v[i + 1].col == color && v[i + 2].col == color &&
                              v[i + 3].col == color;
            if (!quad) {
                // No quad starts here, so the search slides on by one vertex; after a match it
                // skips all four.
                ++i;
                continue;
            }
            // Vertices 0 and 3 straddle the first point, 1 and 2 the second.
            const ImVec2 a((v[i].pos.x + v[i + 3].pos.x) * 0.5f,
                           (v[i].pos.y + v[i + 3].pos.y) * 0.5f);
            const ImVec2 b((v[i + 1].pos.x + v[i + 2].pos.x) * 0.5f,
                           (v[i + 1].pos.y + v[i + 2].pos.y) * 0.5f);
            segments.push_back({a, b});
            i += 4;
        }
    }
    return segments;
}

std::vector<ImVec2> vertices_of(const ImDrawData& draw_data, ImU32 color) {
    std::vector<ImVec2> found;
    for (const ImDrawList* list : draw_data.CmdLists) {
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.col == color) {
                found.push_back(v.pos);
            }
        }
    }
    return found;
}

std::vector<DrawnVertex> drawn_vertices(const ImDrawData& draw_data) {
    std::vector<DrawnVertex> found;
    for (const ImDrawList* list : draw_data.CmdLists) {
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback != nullptr) {
                continue;
            }
            for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
                // Indices count from the command's base: index 10 with VtxOffset 65000 means
                // vertex 65010. A vertex shared by two triangles is returned twice.
                const unsigned int index =
                    list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset;
                const ImDrawVert& v = list->VtxBuffer[static_cast<int>(index)];
                found.push_back({v.pos, v.col, cmd.ClipRect});
            }
        }
    }
    return found;
}

}  // namespace quorl::testing
